// SPDX-License-Identifier: MIT
//
// Windows pipes, for a Windows build, made by siedem_pipe_runs.exe.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"

namespace siedem {
namespace {

// A Windows build on Windows pipes, made as cmd.exe makes them by
// siedem_pipe_runs.exe, built beside it: it runs the program once for each
// answer, writing " STATUS\n" after each, then writes what is left. The
// pipe is filled before the first run, or written in pieces while the runs
// go on; and it is a plain pipe, a named pipe read in message mode, each
// piece a message, where a read shorter than a message leaves its rest, or
// a plain pipe in PIPE_NOWAIT mode, where a read that finds nothing fails
// at once: it is waited for all the same.
enum class Mode { bytes, messages, nowait };

struct WindowsPipe {
  const Shared* shared;
  Writing writing;
  Mode mode;
  std::string name;
};

class WindowsPipes : public ::testing::TestWithParam<WindowsPipe> {};

// siedem_pipe_runs.exe, beside the program.
std::string pipe_runs() {
  const std::string path = program;
  return path.substr(0, path.find_last_of("/\\") + 1) + "siedem_pipe_runs.exe";
}

TEST_P(WindowsPipes, RunsSharingAWindowsPipeTakeANumberEach) {
  const std::string runs = pipe_runs();
  ASSERT_EQ(access(runs.c_str(), F_OK), 0)
      << runs << " is missing: the project's CMake builds it beside a Windows build";
  const WindowsPipe& row = GetParam();
  const Shared& c = *row.shared;
  const bool filled = row.writing == Writing::filled_first;
  SCOPED_TRACE("input " + escaped(joined(c.pieces)));
  std::string want;
  for (const std::string& answer : c.answers) want += prompt + answer + " 0\n";
  const std::string count = std::to_string(c.answers.size());
  const Result r = run(filled ? std::vector<std::string>{joined(c.pieces)} : c.pieces.get(), [&] {
    std::vector<const char*> args = {program, count.c_str(), filled ? "filled" : "pieces"};
    if (row.mode != Mode::bytes) args.push_back(row.mode == Mode::messages ? "messages" : "nowait");
    exec_program(args, {}, runs.c_str());
  });
  EXPECT_EQ(r.out, want + c.left);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// Only for a Windows build: no other can be given a Windows pipe.
std::vector<WindowsPipe> windows_pipes() {
  std::vector<WindowsPipe> rows;
  const std::pair<Mode, const char*> modes[] = {
      {Mode::bytes, "_bytes_"}, {Mode::messages, "_messages_"}, {Mode::nowait, "_nowait_"}};
  for (const Writing writing : {Writing::filled_first, Writing::in_pieces})
    for (const auto& [mode, named] : modes)
      for (const Shared* c : stream_inputs())
        rows.push_back({c, writing, mode,
                        std::string(writing == Writing::filled_first ? "filled" : "in_pieces") +
                            named + c->name});
  if (!windows) rows.clear();
  return rows;
}

INSTANTIATE_TEST_SUITE_P(WindowsPipes, WindowsPipes, ::testing::ValuesIn(windows_pipes()),
                         ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(WindowsPipes);

// One run on a pipe in PIPE_NOWAIT mode, its number, "17 rest\n", coming
// `wait` after the prompt, under strace, which logs every call that Wine
// makes for siedem_pipe_runs.exe and the run. `shown` gets all they wrote;
// the calls, or -1 if they cannot be told.
long calls_in_a_run(std::chrono::milliseconds wait, std::string& shown) {
  std::string log;
  const int file = scratch_file(log);
  int in[2], out[2];
  if (file < 0 || pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return -1;
  close(file);
  const std::string runs = pipe_runs();
  const pid_t pid = launch({in[0], out[1], -1, [&] {
                              exec_program({program, "1", "pieces", "nowait"},
                                           {"strace", "-f", "-o", log.c_str()}, runs.c_str());
                            }});
  close(in[0]);
  close(out[1]);
  shown.clear();
  char buffer[256];
  for (ssize_t n; shown.size() < prompt.size() && (n = read(out[0], buffer, sizeof buffer)) > 0;)
    shown.append(buffer, static_cast<std::size_t>(n));
  std::this_thread::sleep_for(wait);
  write_pieces(in[1], {"17 rest\n"});
  shown += read_to_end(out[0]);
  close(out[0]);
  exit_status_of(pid);
  std::ifstream lines(log);
  long calls = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find_first_not_of(' ', line.find(' '));
    if (at != std::string::npos && line[at] >= 'a' && line[at] <= 'z') ++calls;
  }
  std::remove(log.c_str());
  return calls;
}

// No call waits on a pipe in PIPE_NOWAIT mode: a run that finds it empty
// looks at it again a few times a second, not in a spin. Beside a run whose
// number comes at once, one whose number comes `wait` after the prompt
// makes a few hundred calls more; a spin, thousands a second. Offered only
// to a Windows build.
struct NoWait {
  std::chrono::milliseconds wait;
  std::string name;
};

class PipesThatDoNotWait : public ::testing::TestWithParam<NoWait> {};

TEST_P(PipesThatDoNotWait, AreWaitedForWithoutSpinning) {
  SKIP_IF(!have_strace(), "needs strace, to count the calls a run makes");
  ASSERT_EQ(access(pipe_runs().c_str(), F_OK), 0) << pipe_runs() << " is missing";
  std::string at_once, later;
  const long baseline = calls_in_a_run(std::chrono::milliseconds(0), at_once);
  const long waiting = calls_in_a_run(GetParam().wait, later);
  const std::string want = prompt + yes + " 0\n rest\n";
  EXPECT_EQ(at_once, want);
  EXPECT_EQ(later, want);
  ASSERT_GT(baseline, 0) << "strace's log could not be read";
  EXPECT_LT(waiting - baseline, 3000) << waiting << " calls with an empty pipe, beside " << baseline
                                      << " in a run that does not wait";
}

INSTANTIATE_TEST_SUITE_P(
    WindowsPipes, PipesThatDoNotWait,
    ::testing::ValuesIn(windows ? std::vector<NoWait>{{std::chrono::milliseconds(2000),
                                                       "a_wait_of_2_s"}}
                                : std::vector<NoWait>{}),
    ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PipesThatDoNotWait);

}  // namespace
}  // namespace siedem
