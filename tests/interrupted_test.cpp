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

// How the input comes: all of it before the run starts; or on a
// non-blocking standard input once the prompt is out, so that the run waits.
enum class Arrival { before, late_on_a_non_blocking_input };

// Columns: what the row shows; the input, a file, a pipe or a socket,
// holding "17 rest"; the call interrupted; how the input comes; what is
// left.
struct Interruption {
  std::string name;
  Stream stream;
  Site site;
  Arrival arrival = Arrival::before;
  std::string left = " rest";
};

class Interrupted : public ::testing::TestWithParam<Interruption> {};

TEST_P(Interrupted, CallsAreMadeAgain) {
  SKIP_IF(!have_strace(), "needs strace, to interrupt the call");
  const Interruption& row = GetParam();
  std::string left;
  const Start start = [&](const std::function<void()>& traced) {
    int ends[2];
    if (!open_stream(row.stream, ends)) return Result{};
    if (row.arrival == Arrival::before) {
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
  EXPECT_EQ(left, row.left);
}

INSTANTIATE_TEST_SUITE_P(
    Interrupted, Interrupted,
    ::testing::ValuesIn(posix_only<Interruption>({
        {"a_peek_into_a_pipe", Stream::pipe, first("tee")},
        {"a_take_from_a_pipe", Stream::pipe, first("splice")},
        {"a_read_of_the_own_pipe", Stream::pipe, first_after("read", "tee(")},
        {"a_peek_at_a_socket", Stream::socket, first_peek_at_a_socket},
        {"a_take_from_a_socket", Stream::socket, first_take_from_a_socket},
        {"a_give_back", Stream::file, first_after("lseek", "read(0,")},
        {"a_write", Stream::pipe, first_after("write", "write(1,")},
        // At start-up, what standard input is: found all the same.
        {"the_first_look_at_a_file", Stream::file, first("lseek")},
        {"the_first_look_at_a_pipe", Stream::pipe, first_after("fcntl", "fcntl(0, F_GETPIPE_SZ")},
        {"the_first_look_at_a_socket", Stream::socket,
         first_after("getsockopt", "getsockopt(0, SOL_SOCKET, SO_TYPE")},
        // A socket with a peek offset is a byte stream.
        {"the_look_at_a_peek_offset", Stream::socket_with_peek_offset,
         first_after("getsockopt", "getsockopt(0, SOL_SOCKET, SO_PEEK_OFF"), Arrival::before,
         "rest"},
        {"a_wait_for_a_non_blocking_socket", Stream::socket,
         first_after("poll,ppoll", "recvmsg(0,", "EAGAIN"), Arrival::late_on_a_non_blocking_input},
    })),
    ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Interrupted);

}  // namespace
}  // namespace siedem
