// SPDX-License-Identifier: MIT
//
// Pipe room: pipes grow only for a long number, and runs waiting cost their user's share nothing
// more.
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace siedem {
namespace {

// Pipes are grown only once a number has used more than a pipe holds
// unless grown, 64 KiB, so that the writer waits less, and never made
// smaller; an input that cannot be read is not touched. A short number, or
// blanks before it, leave the pipe alone however they arrive.
TEST(PipeRoom, APipeIsGrownOnlyForALongNumberAndNeverMadeSmaller) {
  SKIP_IF(windows, "needs POSIX descriptors");
  // Columns: the pipe's size before the run; the input, in the pieces it
  // comes in; the answer; the pipe's size after the run.
  struct Row {
    int size;
    std::vector<std::string> pieces;
    std::string answer;
    int after;
  };
  const std::string digits(3 << 20, '9');
  const std::vector<Row> rows = {
      {1 << 16, {"17\n"}, yes, 1 << 16},
      {1 << 16, {"\n", "12 "}, no, 1 << 16},
      {1 << 16, {"1", "2 "}, no, 1 << 16},
      {1 << 16, {" ", "7"}, yes, 1 << 16},
      {1 << 16, {std::string(60000, '9'), " "}, no, 1 << 16},
      {1 << 16, {digits}, no, 1 << 20},
      {4 << 20, {digits}, no, 4 << 20},  // more than pipe-max-size allows a user
  };
  for (const Row& row : rows) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    if (fcntl(ends[1], F_SETPIPE_SZ, row.size) != row.size) {
      close(ends[0]);
      close(ends[1]);
      continue;  // not as root
    }
    std::thread writer(write_pieces, ends[1], row.pieces);
    const std::string input = joined(row.pieces);
    expect_answer(run_on(ends[0]), input, row.answer);
    writer.join();
    EXPECT_EQ(fcntl(ends[0], F_GETPIPE_SZ), row.after) << "input " << escaped(input);
    close(ends[0]);
  }

  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const Result r = run("", [&] { dup2(ends[1], 0); });  // the write end
  EXPECT_EQ(r.err, "siedem: cannot read standard input: Bad file descriptor\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(fcntl(ends[0], F_GETPIPE_SZ), 1 << 16) << "the write end given as input";
  close(ends[0]);
  close(ends[1]);
}

// Runs waiting on their input, each after a blank line, cost their user no
// more of the user's share of pipe room (pipe-user-pages-soft) than pipes
// of the usual 64 KiB: that user's next pipe still gets 64 KiB and can
// grow. As root, the runs are started as a user of their own, which has no
// other pipes.
TEST(PipeRoom, RunsWaitingOnInputLeaveTheirUsersPipesAlone) {
  SKIP_IF(windows, "needs POSIX descriptors");
  SKIP_IF(geteuid() != 0, "needs root, to start the runs as another user");
  constexpr int runs = 120;
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t user = fork();
  if (user == 0) {
    const gid_t gid = 54321;
    if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(54321) != 0) _exit(1);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) _exit(1);
    std::vector<int> inputs;
    for (int i = 0; i < runs; ++i) {
      int in[2];
      if (pipe2(in, O_CLOEXEC) != 0 || write(in[1], "\n", 1) != 1) _exit(1);
      if (fork() == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        exec_program();
      }
      close(in[0]);
      inputs.push_back(in[1]);
    }
    close(out[1]);
    // Every run has written its prompt and is waiting on its input.
    char buffer[256];
    std::size_t prompts = 0;
    for (ssize_t n;
         prompts < runs * prompt.size() && (n = read(out[0], buffer, sizeof buffer)) > 0;)
      prompts += static_cast<std::size_t>(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int next[2];
    if (pipe2(next, O_CLOEXEC) != 0) _exit(1);
    const int sizes[2] = {fcntl(next[1], F_GETPIPE_SZ), fcntl(next[1], F_SETPIPE_SZ, 1 << 20)};
    if (write(report[1], sizes, sizeof sizes) != sizeof sizes) _exit(1);
    for (const int in : inputs) close(in);
    while (wait(nullptr) > 0) {
    }
    _exit(0);
  }
  close(report[1]);
  int sizes[2] = {0, 0};
  const ssize_t n = read(report[0], sizes, sizeof sizes);
  close(report[0]);
  int wait_status = 0;
  waitpid(user, &wait_status, 0);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof sizes)) << "the runs could not be started as user 54321";
  EXPECT_EQ(sizes[0], 1 << 16) << "the user's next pipe, with " << runs << " runs waiting";
  EXPECT_EQ(sizes[1], 1 << 20) << "that pipe, grown to 1 MiB";
  EXPECT_EQ(status_of(wait_status), 0);
}

}  // namespace
}  // namespace siedem
