// SPDX-License-Identifier: MIT
//
// Interrupted calls: a call that a signal interrupts (EINTR, which strace fakes) is made again,
// and the run goes on as if nothing had happened.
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

// Columns: what the row shows; the input, a pipe or a socket; the call; which
// of its calls is interrupted, as a number, or as "after:CALL", the first
// after the first CALL; whether standard input is non-blocking.
struct Interruption {
  std::string name;
  Stream stream;
  std::string call;
  std::string when;
  bool non_blocking = false;
};

class Interrupted : public ::testing::TestWithParam<Interruption> {};

TEST_P(Interrupted, CallsAreMadeAgain) {
  SKIP_IF(!have_strace(), "needs strace, to interrupt the call");
  const Interruption& row = GetParam();
  std::string when = row.when;
  if (when.compare(0, 6, "after:") == 0) {
    const std::string first = when.substr(6);
    const int before = calls_before(row.call, first, first + "(");
    ASSERT_GE(before, 0);
    when = std::to_string(before + 1);
  }
  int ends[2];
  ASSERT_TRUE(open_stream(row.stream, ends));
  // With a non-blocking input the number comes late, so that the run waits.
  std::thread writer(write_pieces, ends[1],
                     row.non_blocking ? std::vector<std::string>{"", "17 rest"}
                                      : std::vector<std::string>{"17 rest"},
                     std::chrono::milliseconds(300));
  if (!row.non_blocking) writer.join();
  const Result r = run_on(ends[0], [&] {
    if (row.non_blocking) fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    exec_under_strace(row.call, {row.call + ":error=EINTR:when=" + when});
  });
  if (writer.joinable()) writer.join();
  expect_answer(r, yes);
  EXPECT_EQ(read_to_end(ends[0]), " rest");
  close(ends[0]);
}

INSTANTIATE_TEST_SUITE_P(Interrupted, Interrupted,
                         ::testing::ValuesIn(posix_only<Interruption>({
                             {"a_peek_into_a_pipe", Stream::pipe, "tee", "1"},
                             {"a_take_from_a_pipe", Stream::pipe, "splice", "1"},
                             {"a_read_of_the_own_pipe", Stream::pipe, "read", "after:tee"},
                             {"a_peek_at_a_socket", Stream::socket, "recvfrom", "1"},
                             {"a_take_from_a_socket", Stream::socket, "recvfrom", "2"},
                             {"a_write", Stream::pipe, "write", "1"},
                             {"a_wait_for_a_non_blocking_socket", Stream::socket, "poll,ppoll", "1",
                              true},
                         })),
                         ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Interrupted);

}  // namespace
}  // namespace siedem
