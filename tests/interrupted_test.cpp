// SPDX-License-Identifier: MIT
//
// Interrupted calls: a call that a signal interrupts (EINTR, which strace fakes) is made again,
// inside the call, and the run goes on as if nothing had happened.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace siedem {
namespace {

// Columns: what the row shows; the input, a file, a pipe or a socket,
// holding "17 rest"; the call interrupted; whether standard input is
// non-blocking, the number then coming late, so that the run waits.
struct Interruption {
  std::string name;
  Stream stream;
  Site site;
  bool non_blocking = false;
};

class Interrupted : public ::testing::TestWithParam<Interruption> {};

TEST_P(Interrupted, CallsAreMadeAgain) {
  SKIP_IF(!have_strace(), "needs strace, to interrupt the call");
  const Interruption& row = GetParam();
  std::string left;
  const Start start = [&](const std::function<void()>& traced) {
    int ends[2];
    if (!open_stream(row.stream, ends)) return Result{};
    if (!row.non_blocking) {
      fill(ends[1], "17 rest");
      close(ends[1]);
      const Result r = run_on(ends[0], traced);
      left = read_to_end(ends[0]);
      close(ends[0]);
      return r;
    }
    const Result r = run_non_blocking(ends, {"", "17 rest"}, traced);
    left = read_to_end(ends[0]);
    close(ends[0]);
    return r;
  };
  const std::string inject = injection(row.site, "error=EINTR", start);
  ASSERT_NE(inject, "") << "no " << row.site.from << " to count from";
  expect_answer(start([&] { exec_under_strace(row.site.call, {inject}); }), yes);
  EXPECT_EQ(left, " rest");
}

INSTANTIATE_TEST_SUITE_P(
    Interrupted, Interrupted,
    ::testing::ValuesIn(posix_only<Interruption>({
        {"a_peek_into_a_pipe", Stream::pipe, {"tee", "tee("}},
        {"a_take_from_a_pipe", Stream::pipe, {"splice", "splice("}},
        {"a_read_of_the_own_pipe", Stream::pipe, {"read", "tee("}},
        {"a_peek_at_a_socket", Stream::socket, {"recvmsg", "recvmsg(0,", "MSG_PEEK"}},
        {"a_take_from_a_socket", Stream::socket, {"recvmsg", "recvmsg(0,", "}, MSG_DONTWAIT)"}},
        {"a_give_back", Stream::file, {"lseek", "read(0,"}},
        {"a_write", Stream::pipe, {"write", "write(1,"}},
        {"a_wait_for_a_non_blocking_socket",
         Stream::socket,
         {"poll,ppoll", "recvmsg(0,", "EAGAIN"},
         /*non_blocking=*/true},
    })),
    ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Interrupted);

}  // namespace
}  // namespace siedem
