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
TEST(WindowsPipes, RunsSharingAWindowsPipeTakeANumberEach) {
  SKIP_IF(!windows, "for a Windows build");
  const std::string path = program;
  const std::string runs = path.substr(0, path.find_last_of("/\\") + 1) + "siedem_pipe_runs.exe";
  ASSERT_EQ(access(runs.c_str(), F_OK), 0)
      << runs << " is missing: the project's CMake builds it beside a Windows build";
  for (const Shared& c : shared_inputs()) {
    if (c.start != 0) continue;  // a pipe has no offset
    std::string want;
    for (const std::string& answer : c.answers) want += prompt + answer + " 0\n";
    const std::string count = std::to_string(c.answers.size());
    for (const char* how : {"filled", "pieces"}) {
      for (const char* pipe : {"bytes", "messages"}) {
        SCOPED_TRACE(std::string(how) + ", " + pipe);
        const bool filled = std::strcmp(how, "filled") == 0;
        const Result r = run(filled ? std::vector<std::string>{joined(c.pieces)} : c.pieces, [&] {
          std::vector<const char*> args = {program, count.c_str(), how};
          if (std::strcmp(pipe, "messages") == 0) args.push_back(pipe);
          exec_program(args, {}, runs.c_str());
        });
        EXPECT_EQ(r.out, want + c.left) << "input " << escaped(joined(c.pieces));
        EXPECT_EQ(r.err, "") << "input " << escaped(joined(c.pieces));
        EXPECT_EQ(r.status, 0) << "input " << escaped(joined(c.pieces));
      }
    }
  }
}

}  // namespace
}  // namespace siedem
