// Drives the built siedem through its real interface: bytes on standard
// input, exact bytes on standard output and standard error, exit status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string prompt = "Wpisz dowolna liczbe: ";
const std::string yes = "Jest siedem.";
const std::string no = "Nie ma siedem.";

// Long enough for a slow sanitizer build, short enough that a hang fails.
constexpr int timeout_ms = 30000;

struct Result {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or 128 + the signal that ended it
};

int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// C-style escapes, so that a failing input can be read and typed again.
std::string escaped(const std::string& bytes) {
  std::string text;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      text += '\\';
      text += c;
    } else if (u >= 0x20 && u < 0x7f) {
      text += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      text += hex;
    }
  }
  return '"' + text + '"';
}

// Runs siedem with `pieces` written to its standard input one after another,
// with a pause between them so that each arrives in a read of its own; then
// standard input is closed. `in_child` runs in the child just before exec,
// to change the streams the program gets.
Result run(const std::vector<std::string>& pieces, const std::function<void()>& in_child = {}) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    signal(SIGPIPE, SIG_DFL);  // the test ignores it, and exec would keep that
    if (in_child) in_child();
    execl(SIEDEM_BINARY, "siedem", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);  // the program may stop reading before the end

  Result result;
  std::size_t piece = 0, offset = 0;
  pollfd fds[3] = {{in[1], POLLOUT, 0}, {out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[3] = {nullptr, &result.out, &result.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto next_piece = [&] {
    while (piece < pieces.size() && offset == pieces[piece].size()) {
      ++piece;
      offset = 0;
      if (piece < pieces.size()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (piece == pieces.size() && fds[0].fd >= 0) {
      close(fds[0].fd);
      fds[0].fd = -1;
    }
  };
  next_piece();
  while (fds[1].fd >= 0 || fds[2].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int ready = left.count() > 0 ? poll(fds, 3, static_cast<int>(left.count())) : 0;
    if (ready <= 0) {
      ADD_FAILURE() << (ready == 0 ? "siedem did not finish in time" : "poll failed");
      kill(pid, SIGKILL);
      break;
    }
    if (fds[0].fd >= 0 && fds[0].revents != 0) {
      const std::string& text = pieces[piece];
      const ssize_t n = write(fds[0].fd, text.data() + offset,
                              std::min<std::size_t>(text.size() - offset, 1 << 16));
      if (n < 0) {  // the program closed its end: the rest is not read
        piece = pieces.size();
        offset = 0;
      } else {
        offset += static_cast<std::size_t>(n);
      }
      next_piece();
    }
    for (int i = 1; i < 3; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[1 << 16];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
      } else {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  result.status = status_of(wait_status);
  return result;
}

Result run(const std::string& input, const std::function<void()>& in_child = {}) {
  return run(std::vector<std::string>{input}, in_child);
}

struct Case {
  std::string input;
  std::string answer;
};

void expect_answers(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Result r = run(c.input);
    EXPECT_EQ(r.out, prompt + c.answer) << "input " << escaped(c.input);
    EXPECT_EQ(r.err, "") << "input " << escaped(c.input);
    EXPECT_EQ(r.status, 0) << "input " << escaped(c.input);
  }
}

TEST(Answer, MainPathsAndEdgeCases) {
  expect_answers({
      {"7\n", yes},
      {"172\n", yes},
      {"70\n", yes},
      {"777\n", yes},
      {"123\n", no},
      {"0\n", no},
      {"+27\n", yes},
      {"007\n", yes},
      {"\n\n   \t17\n", yes},  // blanks of every kind are skipped
      {"\v\f\r7", yes},
      {"abc\n", no},
      {"abc7\n", no},
      {"7abc\n", yes},
      {"12 7\n", no},  // only the first number is read
      {"1,7\n", no},
      {"0x17\n", no},
      {"7.9\n", yes},
      {"", no},
      {"   \n", no},
      {"7", yes},  // input may end right after the number
      {"+\n", no},
      {"-\n", no},
      {"+-7\n", no},
      {"- 7\n", no},
      {std::string{'\0', '7'}, no},
      {std::string{'1', '\0', '7'}, no},
      {"\xef\xbc\x97\n", no},  // a fullwidth seven is no digit
      {"2147483647\n", yes},
  });
}

TEST(Answer, NegativeNumbersAreJudgedByTheirDigits) {
  expect_answers({
      {"-7\n", yes},
      {"-17\n", yes},
      {"-70\n", yes},
      {"-2147483648\n", yes},
      {"-123\n", no},
      {"-0\n", no},
      {"-99999999999\n", no},
  });
}

TEST(Answer, NumbersOfAnyLengthKeepTheirOwnDigits) {
  expect_answers({
      {"99999999999\n", no},
      {"88888888888888\n", no},
      {"2147483648\n", yes},
      {"12345678901234567890\n", yes},
      {"-12345678901234567890\n", yes},
      {std::string(1000000, '9') + "\n", no},
      {std::string(999999, '9') + "7\n", yes},
      {"7" + std::string(999999, '0'), yes},
      {std::string(1000000, '9') + " 7\n", no},
      {std::string(300000, ' ') + "-" + std::string(300000, '0') + "7", yes},
  });
}

TEST(Answer, ArgumentsAreIgnored) {
  // The hook starts siedem itself, with arguments.
  const Result r =
      run("17\n", [] { execl(SIEDEM_BINARY, "siedem", "-h", "123", static_cast<char*>(nullptr)); });
  EXPECT_EQ(r.out, prompt + yes);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// Input that arrives in pieces: the number goes on across reads.
TEST(Answer, InputArrivingInPieces) {
  struct Pieces {
    std::vector<std::string> pieces;
    std::string answer;
  };
  const std::vector<Pieces> cases = {
      {{"  ", "\n", " -", "1", "2", "7", "9", " 5\n"}, yes},
      {{"+", "7"}, yes},
      {{"12", "3", "4\n"}, no},
      {{"12", " 7\n"}, no},
      {{"12", "x7"}, no},
  };
  for (const Pieces& c : cases) {
    const Result r = run(c.pieces);
    std::string all;
    for (const std::string& p : c.pieces) all += p;
    EXPECT_EQ(r.out, prompt + c.answer) << "input " << escaped(all);
    EXPECT_EQ(r.status, 0) << "input " << escaped(all);
  }
}

// A failed read or write is no answer: one line on standard error, status 1.
TEST(Failure, ReadAndWriteErrorsAreReported) {
  std::string name = ::testing::TempDir() + "siedem-test-XXXXXX";
  const int file = mkstemp(name.data());
  ASSERT_GE(file, 0);
  close(file);
  const char* output_file = name.c_str();
  auto stdout_to = [](const char* path, int flags) {
    const int fd = open(path, flags);
    dup2(fd, 1);
    close(fd);
  };
  struct Failure {
    const char* name;
    std::function<void()> in_child;
    std::string out;  // what reaches the pipe, when standard output is one
    std::string err;
  };
  const std::vector<Failure> cases = {
      {"a directory as input",
       [] {
         const int fd = open("/", O_RDONLY | O_DIRECTORY);
         dup2(fd, 0);
         close(fd);
       },
       prompt, "siedem: cannot read standard input: Is a directory\n"},
      {"closed input", [] { close(0); }, prompt,
       "siedem: cannot read standard input: Bad file descriptor\n"},
      {"a full device as output", [&] { stdout_to("/dev/full", O_WRONLY); }, "",
       "siedem: cannot write standard output: No space left on device\n"},
      {"closed output", [] { close(1); }, "",
       "siedem: cannot write standard output: Bad file descriptor\n"},
      {"room for the prompt only",
       [&] {
         stdout_to(output_file, O_WRONLY | O_TRUNC);
         signal(SIGXFSZ, SIG_IGN);  // so that the write fails instead
         const rlimit limit = {prompt.size(), prompt.size()};
         setrlimit(RLIMIT_FSIZE, &limit);
       },
       "", "siedem: cannot write standard output: File too large\n"},
  };
  for (const Failure& c : cases) {
    const Result r = run("17\n", c.in_child);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
  }
  std::FILE* f = std::fopen(output_file, "rb");
  ASSERT_NE(f, nullptr);
  char written[64] = {};
  const std::size_t n = std::fread(written, 1, sizeof written, f);
  std::fclose(f);
  std::remove(output_file);
  EXPECT_EQ(std::string(written, n), prompt) << "what reached the file";
}

#if defined(__SANITIZE_ADDRESS__)
#define SIEDEM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIEDEM_SANITIZED 1
#endif
#endif

// Under a tight memory limit a run answers or says that memory ran out; an
// uncaught exception would end it by a signal instead.
TEST(Failure, ShortOfMemoryIsReportedNotAborted) {
#ifdef SIEDEM_SANITIZED
  GTEST_SKIP() << "the sanitizers need more address space than these limits give";
#endif
  bool short_of_memory = false, answered = false;
  for (rlim_t kib = 1024; kib <= (64 << 10) && !answered; kib += 16) {
    const Result r = run("7\n", [kib] {
      const rlimit limit = {kib << 10, kib << 10};
      setrlimit(RLIMIT_AS, &limit);
    });
    ASSERT_LT(r.status, 128) << "ended by signal " << r.status - 128 << " with " << kib
                             << " KiB of address space";
    answered = r.status == 0;
    if (r.status == 1) {
      EXPECT_EQ(r.err, "siedem: cannot start: out of memory\n") << kib << " KiB";
      short_of_memory = true;
    }
    // Below that the loader cannot map the libraries and exits with 127.
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(short_of_memory) << "no limit let it load and then ran short";
}

// The program on a pseudo-terminal, as a user at a console sees it.
class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    ASSERT_GE(pid_, 0) << "forkpty failed";
    if (pid_ == 0) {
      execl(SIEDEM_BINARY, "siedem", static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  void TearDown() override {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  void type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Everything on the screen so far, once it ends with `text` or `ms` have
  // passed; reading stops early when the program has closed the terminal.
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
  bool exited_ = false;
  std::string screen_;
};

TEST_F(Terminal, PromptsWaitsThroughBlankLinesAndAnswersOnEnter) {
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
  EXPECT_EQ(screen(prompt, timeout_ms), prompt);
  type("\x04");  // the end-of-input key
  EXPECT_EQ(screen(no, timeout_ms), prompt + no);
  EXPECT_EQ(exit_status(timeout_ms), 0);
}

// Inputs shaped like numbers and not, from a fixed seed, against a model of
// the behaviour written here from scratch.
bool model_has_seven(const std::string& input) {
  std::size_t i = input.find_first_not_of(std::string(" \t\n\v\f\r"));
  if (i == std::string::npos) return false;
  if (input[i] == '+' || input[i] == '-') ++i;
  for (; i < input.size() && input[i] >= '0' && input[i] <= '9'; ++i)
    if (input[i] == '7') return true;
  return false;
}

std::string random_input(std::mt19937& rng) {
  auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  auto pick = [&](const std::vector<std::string>& choices) {
    return choices[below(choices.size())];
  };
  std::string input;
  const std::string blanks = " \t\n\v\f\r";
  for (std::size_t n = below(4) == 0 ? below(8) : 0; n > 0; --n)
    input += blanks[below(blanks.size())];
  input += pick({"", "", "", "+", "-", "++", "-+", "+-", "--"});
  const std::size_t lengths[] = {0, 1, 2, 9, 10, 11, 19, 20, 100, 5000};
  const std::size_t length = below(lengths[below(std::size(lengths))] + 1);
  const std::string digits = below(2) == 0 ? "012345689" : "0123456789";
  for (std::size_t i = 0; i < length; ++i) input += digits[below(digits.size())];
  if (length > 0 && below(8) == 0) input[input.size() - 1 - below(length)] = '7';
  input += pick({"", "\n", " 7", " 123\n", "7", "abc", "x7", ",7", ".7", "e7",
                 std::string{'\0', '7'}, std::string{'\x80', '7'}, "\xff", "\r\n", "\t7\n"});
  return input;
}

TEST(Model, RandomInputsGiveTheModelsAnswer) {
  std::mt19937 rng(20261216);
  for (int i = 0; i < SIEDEM_RANDOM_CASES; ++i) {
    const std::string input = random_input(rng);
    const Result r = run(input);
    const std::string want = prompt + (model_has_seven(input) ? yes : no);
    if (r.out != want || r.status != 0) {
      ADD_FAILURE() << "input " << escaped(input) << "\nwant " << escaped(want)
                    << " status 0\ngot  " << escaped(r.out) << " status " << r.status;
      break;
    }
  }
}

TEST(Model, TensOfMegabytesThroughAPipe) {
  const std::string nines(32 << 20, '9');
  expect_answers({{nines, no}, {nines + "7", yes}});
}

}  // namespace
