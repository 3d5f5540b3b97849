// SPDX-License-Identifier: MIT
//
// Races with another reader of the same pipe or socket, held by strace.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace siedem {
namespace {

// Another reader on the same pipe or socket takes the first number after a
// run has peeked and before it takes: the run judges what it took, not what
// it peeked at, and what follows stays for the next reader. strace holds the
// run's first peek for a second; the other reader takes once the prompt is
// out, which the run writes just before it peeks.
TEST(Races, AnotherReaderTakingBetweenPeekAndTake) {
  SKIP_IF(windows, "a Unix pipe or socket handed to Wine cannot be peeked into");
  SKIP_IF(!have_strace(), "needs strace");
  for (const char* call : {"tee", "recvfrom"}) {
    SCOPED_TRACE(call);
    int ends[2], out[2];
    ASSERT_TRUE(stream_pair(std::strcmp(call, "tee") == 0 ? Stream::pipe : Stream::socket, ends));
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const std::string input = "17 23 rest";
    ASSERT_EQ(write(ends[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(ends[0], 0);
      dup2(out[1], 1);
      exec_under_strace(call, "delay_exit=1000000:when=1");
    }
    close(out[1]);
    std::string shown(prompt.size(), '\0');
    ASSERT_EQ(read(out[0], shown.data(), shown.size()), static_cast<ssize_t>(shown.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    char other[2] = {};
    pollfd ready = {ends[0], POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, timeout_ms), 1);
    EXPECT_EQ(read(ends[0], other, sizeof other), 2);
    const std::string answer = read_to_end(out[0]);
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    close(out[0]);
    close(ends[1]);
    EXPECT_EQ(std::string(other, sizeof other), "17") << "the other reader's";
    EXPECT_EQ(shown + answer, prompt + no) << "the run took 23";
    EXPECT_EQ(status_of(wait_status), 0);
    EXPECT_EQ(read_to_end(ends[0]), " rest");
    close(ends[0]);
  }
}

// tee finds the pipe empty, and gives 0, when another reader emptied it
// between tee's peek and its copy; with a writer still there, that is no
// end of input, however many such zeros come in a row. strace makes the
// run's first one, two or three tees give 0, with part of the number in the
// pipe or none of it; the rest of the number comes half a second later.
TEST(Races, TeeGivingNothingWhileAWriterIsLeftIsNoEnd) {
  SKIP_IF(windows, "a Unix pipe handed to Wine cannot be peeked into");
  SKIP_IF(!have_strace(), "needs strace");
  for (const std::string when : {"1", "1..2", "1..3"}) {
    for (const std::vector<std::string>& pieces :
         {std::vector<std::string>{"1", "7 "}, std::vector<std::string>{"", "7 "}}) {
      const Result r = run(
          pieces, [&] { exec_under_strace("tee", "retval=0:when=" + when); },
          /*hold_input=*/true, std::chrono::milliseconds(500));
      expect_answer(r, joined(pieces) + ", zeros from tee " + when, yes);
    }
  }
}

}  // namespace
}  // namespace siedem
