// SPDX-License-Identifier: MIT
//
// Windows pipes, for a Windows build, made by siedem_pipe_runs.exe.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

namespace siedem {
namespace {

// A Windows build on Windows pipes, made as cmd.exe makes them by
// siedem_pipe_runs.exe, built beside it: it runs the program once for each
// answer, writing " STATUS\n" after each, then writes what is left. The
// pipe is filled before the first run, or written in pieces while the runs
// go on; and it is a plain pipe, or a named pipe read in message mode, each
// piece a message, where a read shorter than a message leaves its rest.
struct WindowsPipe {
  const Shared* shared;
  bool filled;
  bool messages;
  std::string name;
};

class WindowsPipes : public ::testing::TestWithParam<WindowsPipe> {};

TEST_P(WindowsPipes, RunsSharingAWindowsPipeTakeANumberEach) {
  const std::string path = program;
  const std::string runs = path.substr(0, path.find_last_of("/\\") + 1) + "siedem_pipe_runs.exe";
  ASSERT_EQ(access(runs.c_str(), F_OK), 0)
      << runs << " is missing: the project's CMake builds it beside a Windows build";
  const WindowsPipe& row = GetParam();
  const Shared& c = *row.shared;
  SCOPED_TRACE("input " + escaped(joined(c.pieces)));
  std::string want;
  for (const std::string& answer : c.answers) want += prompt + answer + " 0\n";
  const std::string count = std::to_string(c.answers.size());
  const Result r =
      run(row.filled ? std::vector<std::string>{joined(c.pieces)} : c.pieces.get(), [&] {
        std::vector<const char*> args = {program, count.c_str(), row.filled ? "filled" : "pieces"};
        if (row.messages) args.push_back("messages");
        exec_program(args, {}, runs.c_str());
      });
  EXPECT_EQ(r.out, want + c.left);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// Only for a Windows build: no other can be given a Windows pipe.
std::vector<WindowsPipe> windows_pipes() {
  std::vector<WindowsPipe> rows;
  for (const bool filled : {true, false})
    for (const bool messages : {false, true})
      for (const Shared* c : stream_inputs())
        rows.push_back({c, filled, messages,
                        std::string(filled ? "filled" : "in_pieces") +
                            (messages ? "_messages_" : "_bytes_") + c->name});
  if (!windows) rows.clear();
  return rows;
}

INSTANTIATE_TEST_SUITE_P(WindowsPipes, WindowsPipes, ::testing::ValuesIn(windows_pipes()),
                         ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(WindowsPipes);

}  // namespace
}  // namespace siedem
