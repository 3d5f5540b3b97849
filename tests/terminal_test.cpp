// SPDX-License-Identifier: MIT
//
// The program on a pseudo-terminal, as a user at a console sees it.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace siedem {
namespace {

// The program on a pseudo-terminal, as a user at a console sees it.
class OnATerminal : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_IF(windows, "needs a terminal"); }

  // Starts the program on a new terminal; `ahead` is typed before it starts,
  // so that the terminal holds it queued when the program first reads.
  // `input`, if given, is its standard input instead of the terminal.
  void start(const std::string& ahead = "", int input = -1) {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0) << "openpty failed";
    type(ahead);
    std::this_thread::sleep_for(std::chrono::milliseconds(ahead.empty() ? 0 : 100));
    pid_ = launch({-1, -1, -1, [&] {
                     close(master_);
                     // The terminal as the controlling one, and as all three streams.
                     if (login_tty(slave_) != 0 || (input >= 0 && dup2(input, 0) != 0)) _exit(127);
                   }});
    ASSERT_GE(pid_, 0) << "fork failed";
  }

  void TearDown() override { stop(); }

  // Ends the program if it still runs, and closes its terminal.
  void stop() {
    if (pid_ > 0 && !exited_) {
      kill_run(pid_);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    pid_ = master_ = slave_ = -1;
    exited_ = false;
    screen_.clear();
  }

  void type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Everything on the screen so far, once it ends with `text` or `ms` have
  // passed.
  std::string screen(const std::string& text, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (!text.empty() && screen_.size() >= text.size() &&
          screen_.compare(screen_.size() - text.size(), text.size(), text) == 0)
        break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p = {master_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[256];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      screen_.append(buffer, static_cast<std::size_t>(n));
    }
    return screen_;
  }

  // What the terminal still holds for its next reader, a line at a time.
  std::string left_unread() {
    std::string text;
    fcntl(slave_, F_SETFL, fcntl(slave_, F_GETFL) | O_NONBLOCK);
    char buffer[256];
    for (ssize_t n; (n = read(slave_, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

  bool running() { return exit_status(0) == -1; }

  // The exit status, waiting at most `ms` for it; -1 if it has not come.
  int exit_status(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      int wait_status = 0;
      if (waitpid(pid_, &wait_status, WNOHANG) == pid_) {
        exited_ = true;
        return status_of(wait_status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;
  bool exited_ = false;
  std::string screen_;
};

class Terminal : public OnATerminal {};

TEST_F(Terminal, PromptsWaitsThroughBlankLinesAndAnswersOnEnter) {
  start();
  EXPECT_EQ(screen(prompt, timeout_ms), prompt);
  EXPECT_TRUE(running()) << "it must wait for a number";

  type("\n   \n");
  const std::string blanks = prompt + "\r\n   \r\n";
  EXPECT_EQ(screen("never shown", 300), blanks) << "no answer to blank lines";
  EXPECT_TRUE(running()) << "blank lines must keep it waiting";

  type("172\n");
  EXPECT_EQ(screen(yes, timeout_ms), blanks + "172\r\n" + yes);
  EXPECT_EQ(exit_status(timeout_ms), 0) << "it must end with no further input";
}

TEST_F(Terminal, InputEndingAtOnceGetsTheNoAnswer) {
  start();
  EXPECT_EQ(screen(prompt, timeout_ms), prompt);
  type("\x04");  // the end-of-input key
  EXPECT_EQ(screen(no, timeout_ms), prompt + no);
  EXPECT_EQ(exit_status(timeout_ms), 0);
}

// A file as standard input with a terminal as standard output is a file:
// a run takes exactly its number from it, not a line.
TEST_F(Terminal, AFileAsInputIsReadAsAFile) {
  std::string name;
  const int file = scratch_file(name);
  ASSERT_GE(file, 0);
  std::remove(name.c_str());
  ASSERT_EQ(write(file, "12 17 rest\n", 11), 11);
  ASSERT_EQ(lseek(file, 0, SEEK_SET), 0);
  start("", file);
  EXPECT_EQ(screen(no, timeout_ms), prompt + no);
  EXPECT_EQ(exit_status(timeout_ms), 0);
  EXPECT_EQ(lseek(file, 0, SEEK_CUR), 2) << "where the run left the file";
  close(file);
}

// Keys typed before the program reads: it takes what a plain formatted read
// takes, the end of input where it was typed, and leaves the rest on the
// terminal for the shell. ^D ends a line without a line end, or, at the
// start of a line, ends the input.
// Columns: what the row shows; the keys typed ahead; the answer; what the
// terminal still holds for the shell.
struct Ahead {
  std::string name;
  std::string keys;
  std::string answer;
  std::string left;
};

class KeysTypedAhead : public OnATerminal, public ::testing::WithParamInterface<Ahead> {};

TEST_P(KeysTypedAhead, AreTakenAsFarAsTheNumberGoes) {
  const Ahead& c = GetParam();
  SCOPED_TRACE("keys " + escaped(c.keys));
  start(c.keys);
  EXPECT_EQ(exit_status(timeout_ms), 0);
  const std::string shown = screen(c.answer, timeout_ms);
  EXPECT_EQ(shown.substr(shown.size() - std::min(shown.size(), prompt.size() + c.answer.size())),
            prompt + c.answer);
  EXPECT_EQ(left_unread(), c.left);
}

const std::string end = "\x04";  // ^D

INSTANTIATE_TEST_SUITE_P(Terminal, KeysTypedAhead,
                         ::testing::ValuesIn(posix_only<Ahead>({
                             {"the_input_ends_before_the_7", end + "7\n", no, "7\n"},
                             {"1_then_the_input_ends", "1" + end + end + "7\n", no, "7\n"},
                             {"1_and_7_make_17", "1" + end + "7\n", yes, ""},
                             {"the_next_line_is_the_shells", "12\nls\n", no, "ls\n"},
                             {"blank_lines_are_skipped", "\n\n17\nls\n", yes, "ls\n"},
                             {"12_ends_with_its_line", "1" + end + "2\nls\n", no, "ls\n"},
                             {"7_ends_before_the_end_of_input", "7 " + end + "ls\n", yes, "ls\n"},
                         })),
                         ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(KeysTypedAhead);

}  // namespace
}  // namespace siedem
