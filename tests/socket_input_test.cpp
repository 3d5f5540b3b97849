// SPDX-License-Identifier: MIT
//
// The socket as input: a low-water mark, a receive timeout, an error the socket holds, and time
// stamps in its error queue, which are no readiness.
#include <fcntl.h>
#include <linux/net_tstamp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "service.h"

namespace siedem {
namespace {

// A low-water mark (SO_RCVLOWAT) holds a read back until that many bytes
// have come, for a run as for any reader. Once it is met, a run answers as
// soon as its number has ended, and leaves the line end, though it is less
// than the mark. The mark is 3, and only "12\n" comes, the writer staying.
class LowWaterMark : public ::testing::TestWithParam<Stream> {};

TEST_P(LowWaterMark, ThatIsMetHoldsNoAnswerBack) {
  int ends[2];
  ASSERT_TRUE(open_stream(GetParam(), ends));
  const int mark = 3;
  ASSERT_EQ(setsockopt(ends[0], SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark), 0);
  ASSERT_EQ(write(ends[1], "12\n", 3), 3);
  expect_answer(run_on(ends[0]), no);
  char left[4] = {};
  EXPECT_EQ(recv(ends[0], left, sizeof left, MSG_DONTWAIT), 1);
  EXPECT_EQ(left[0], '\n');
  close(ends[0]);
  close(ends[1]);
}

// The stream sockets a low-water mark and a timeout are tried on.
std::vector<Stream> both_sockets() { return posix_only<Stream>({Stream::tcp, Stream::socket}); }

INSTANTIATE_TEST_SUITE_P(SocketInput, LowWaterMark, ::testing::ValuesIn(both_sockets()),
                         ByStream());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(LowWaterMark);

// A receive timeout (SO_RCVTIMEO) that runs out is a read error, as cat
// reports it: nothing is waited for past it, and nothing is answered.
class ReceiveTimeout : public ::testing::TestWithParam<Stream> {};

TEST_P(ReceiveTimeout, IsAReadError) {
  int ends[2];
  ASSERT_TRUE(open_stream(GetParam(), ends));
  const timeval timeout = {0, 200000};
  ASSERT_EQ(setsockopt(ends[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
  ASSERT_EQ(write(ends[1], "1", 1), 1);  // a number begun, which never ends
  Result r;
  const int calls = count_calls(r, [&](const std::function<void()>& traced) {
    return run_on(ends[0], have_strace() ? traced : std::function<void()>{});
  });
  EXPECT_EQ(r.out, prompt);
  EXPECT_EQ(r.err, "siedem: cannot read standard input: Resource temporarily unavailable\n");
  EXPECT_EQ(r.status, 1);
  // One timeout waited out, however slow the machine: a run that took it
  // for a reason to wait again would make a call more each 0.2 s, until
  // the harness's limit for a run that goes on waiting.
  if (have_strace()) {
    EXPECT_GE(calls, 0) << "strace's log could not be read";
    EXPECT_LT(calls, 10) << "calls on the standard streams, a timeout of 0.2 s among them";
  }
  close(ends[0]);
  close(ends[1]);
}

INSTANTIATE_TEST_SUITE_P(SocketInput, ReceiveTimeout, ::testing::ValuesIn(both_sockets()),
                         ByStream());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ReceiveTimeout);

// The time stamps that a sender asks for (SO_TIMESTAMPING) go to the
// connection's error queue, one for each write of the run's, and poll shows
// them as POLLERR at every call; they are no error, as SO_ERROR says, and
// no readiness: a run waits through them without spinning, and answers.
// How the number comes: before the run starts, on a blocking input; or 1 s
// after the prompt, on a non-blocking one, so that the run waits for it.
enum class Arrival { before, late_on_a_non_blocking_input };

// Columns: what the row shows; how the number comes; what the client sends
// before the run starts; what it does once it has the answer.
struct Stamped {
  std::string name;
  Arrival arrival;
  std::string before;
  Then then;
};

// In the child: a TCP connection's end that asks for time stamps of what it
// sends, and is made non-blocking where `non_blocking` says.
void stamping(bool non_blocking) {
  const int stamps =
      SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY;
  setsockopt(0, SOL_SOCKET, SO_TIMESTAMPING, &stamps, sizeof stamps);
  if (non_blocking) fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
}

class TimeStamps : public ::testing::TestWithParam<Stamped> {};

TEST_P(TimeStamps, AreNoReadiness) {
  SKIP_IF(!have_strace(), "needs strace, to count the calls a run makes");
  const Stamped& row = GetParam();
  const bool late = row.arrival == Arrival::late_on_a_non_blocking_input;
  Client client = {
      {}, {{prompt, late ? "17\n" : "", 1, std::chrono::milliseconds(1000)}}, row.then};
  if (!row.before.empty()) client.first = {row.before};
  Result r;
  const int calls = count_calls(
      r, served(Stream::tcp, client, prompt + yes, nullptr, [late] { stamping(late); }));
  EXPECT_EQ(r.out, prompt + yes);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(calls, 0) << "strace's log could not be read";
  EXPECT_LT(calls, 50) << "calls on the standard streams, a wait of 1 s among them";
}

INSTANTIATE_TEST_SUITE_P(
    SocketInput, TimeStamps,
    ::testing::ValuesIn(posix_only<Stamped>({
        {"a_non_blocking_input", Arrival::late_on_a_non_blocking_input, "", Then::half_closes},
        {"the_drain", Arrival::before, "17\n" + std::string(5000, 'x'), Then::reads_on},
    })),
    ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TimeStamps);

// An error that the socket holds, which SO_ERROR gives where a wait shows
// POLLERR, is a read error, whatever its number: here EPERM, 1, as a
// firewall gives it, which strace writes where SO_ERROR is read, time
// stamps making the wait for a non-blocking input show POLLERR.
TEST(SocketInput, AnErrorTheSocketHoldsIsAReadError) {
  SKIP_IF(windows, not_for_windows);
  SKIP_IF(!have_strace(), "needs strace, to give the socket an error");
  const Client client = {{}, {{prompt, "17\n", 1, std::chrono::milliseconds(1000)}}};
  const Start start = served(Stream::tcp, client, prompt + yes, nullptr, [] { stamping(true); });
  const std::string eperm =
      injection(first_after("getsockopt", "getsockopt(0, SOL_SOCKET, SO_ERROR"),
                "poke_exit=@arg4=01000000", start);
  ASSERT_NE(eperm, "") << "no read of SO_ERROR";
  const Result r = start([&] { exec_under_strace("getsockopt", {eperm}); });
  EXPECT_EQ(r.out, prompt);
  EXPECT_EQ(r.err, "siedem: cannot read standard input: Operation not permitted\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace siedem
