// SPDX-License-Identifier: MIT
//
// Pipe room: pipes grow only for a long number, and runs waiting cost their user's share nothing
// more.
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace siedem {
namespace {

// Whether the run can peek into the pipe, or has no descriptor left for
// its own pipe.
enum class Peeking { peeks, no_spare_descriptor };

// Columns: the pipe's size before the run; the input, in the pieces it
// comes in; the answer; the pipe's size after the run; the row's name;
// whether the run can peek into the pipe.
struct Room {
  int size;
  Pieces pieces;
  std::string answer;
  int after;
  std::string name;
  Peeking peeking = Peeking::peeks;
};

// Pipes are grown only once a number has used more than a pipe holds
// unless grown, 64 KiB, so that the writer waits less, and never made
// smaller. A short number, or blanks before it, leave the pipe alone
// however they arrive.
class PipeRoom : public ::testing::TestWithParam<const Room*> {};

TEST_P(PipeRoom, GrowsOnlyForALongNumberAndNeverShrinks) {
  const Room& row = *GetParam();
  int ends[2];
  ASSERT_TRUE(open_stream(Stream::pipe, ends));
  if (fcntl(ends[1], F_SETPIPE_SZ, row.size) != row.size) {
    close(ends[0]);
    close(ends[1]);
    GTEST_SKIP() << "a pipe larger than pipe-max-size is more than this user may have";
  }
  std::thread writer(write_pieces, ends[1], row.pieces, std::chrono::milliseconds(50));
  SCOPED_TRACE("input " + escaped(joined(row.pieces)));
  expect_answer(run_on(ends[0],
                       [&] {
                         if (row.peeking == Peeking::no_spare_descriptor)
                           leave_no_spare_descriptor();
                       }),
                row.answer);
  writer.join();
  EXPECT_EQ(fcntl(ends[0], F_GETPIPE_SZ), row.after) << "the pipe's size after the run";
  close(ends[0]);
}

const std::vector<Room>& rooms() {
  const Pieces long_digits =
      later([] { return std::vector<std::string>{std::string(3 << 20, '9')}; });
  static const std::vector<Room> rows = {
      Room{1 << 16, {"17\n"}, yes, 1 << 16, "a_short_number"},
      Room{1 << 16, {"\n", "12 "}, no, 1 << 16, "a_blank_line_first"},
      Room{1 << 16, {"1", "2 "}, no, 1 << 16, "digits_apart"},
      Room{1 << 16, {" ", "7"}, yes, 1 << 16, "a_blank_apart"},
      Room{1 << 16, {std::string(60000, '9'), " "}, no, 1 << 16, "60000_digits"},
      // As much as the pipe holds, and not more.
      Room{1 << 16, {std::string(1 << 16, '9'), " "}, no, 1 << 16, "64_KiB_of_digits"},
      Room{1 << 16, later([] {
             return std::vector<std::string>{std::string(100000, '9'), " "};
           }),
           no, 1 << 20, "100000_digits"},
      Room{1 << 16, long_digits, no, 1 << 20, "3_MiB_of_digits"},
      // More than pipe-max-size allows a user.
      Room{4 << 20, long_digits, no, 4 << 20, "a_pipe_of_4_MiB"},
      // A pipe that cannot be peeked into is a pipe all the same.
      Room{1 << 16,
           {"17\n"},
           yes,
           1 << 16,
           "a_short_number_not_peeked_into",
           Peeking::no_spare_descriptor},
      Room{1 << 16, long_digits, no, 1 << 20, "3_MiB_of_digits_not_peeked_into",
           Peeking::no_spare_descriptor}};
  return rows;
}

INSTANTIATE_TEST_SUITE_P(PipeRoom, PipeRoom, ::testing::ValuesIn(posix_only(each(rooms()))),
                         ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PipeRoom);

// The own pipe, which tee copies into, grows with standard input's, so
// that tee copies as much at a time: strace shows what size each pipe the
// run set ends at, and both end at 1 MiB.
TEST(PipeRoom, TheOwnPipeGrowsToo) {
  SKIP_IF(windows, not_for_windows);
  SKIP_IF(!have_strace(), "needs strace, to see the own pipe");
  std::string log;
  const int file = scratch_file(log);
  ASSERT_GE(file, 0);
  close(file);
  const std::string input = std::string(100000, '9') + " 7";
  const Result r = run(input, [&] { exec_under_strace("fcntl", {}, log); });
  expect_answer(r, no);
  // Each line that sets a pipe's size: fcntl(FD, F_SETPIPE_SZ, SIZE) = SIZE.
  std::ifstream lines(log);
  std::map<std::string, long> last;  // the size each descriptor was last set to
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find("fcntl(");
    const std::size_t set = line.find(", F_SETPIPE_SZ, ");
    const std::size_t result = line.rfind("= ");
    if (at == std::string::npos || set == std::string::npos || result == std::string::npos)
      continue;
    last[line.substr(at + 6, set - at - 6)] = std::strtol(line.c_str() + result + 2, nullptr, 10);
  }
  std::remove(log.c_str());
  EXPECT_EQ(last.size(), 2u) << "pipes whose size the run set: standard input's and its own";
  EXPECT_EQ(last["0"], 1 << 20) << "standard input's pipe";
  for (const auto& [fd, size] : last) EXPECT_EQ(size, 1 << 20) << "the pipe on descriptor " << fd;
}

// Runs waiting on their input, each after a blank line, cost their user no
// more of the user's share of pipe room (pipe-user-pages-soft) than pipes
// of the usual 64 KiB: that user's next pipe still gets 64 KiB and can
// grow. As root, the runs are started as a user of their own, which has no
// other pipes.
TEST(PipeRoom, RunsWaitingOnInputLeaveTheirUsersPipesAlone) {
  SKIP_IF(windows, not_for_windows);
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
      launch({in[0], out[1], -1, {}});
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
