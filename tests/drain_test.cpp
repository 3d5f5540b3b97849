// SPDX-License-Identifier: MIT
//
// The drain: once the answer has gone, a run drops what had come and what a client still
// sending sends, within its bounds of time, bytes and records, without spinning; a failure
// then ends the drop, and the run has answered.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "service.h"

namespace siedem {
namespace {

// A client that has sent its number and more than a line past it before
// the run starts, and on a seqpacket socket two empty records after them,
// so that the run drains once it has answered; once it has the answer it
// sends `later` and half-closes, or reads on, silent.
Client busy_client(Stream connection, const std::string& later, Then then) {
  Client client;
  client.first = {"17\n" + std::string(5000, 'x')};
  if (connection == Stream::seqpacket) client.first.insert(client.first.end(), 2, "");
  if (then == Then::half_closes) client.steps = {{prompt + yes, later}};
  client.then = then;
  return client;
}

// A busy client's connection, whose count of what has come, drop or wait
// strace makes fail, interrupts or holds. Before the answer, a failure is a
// read error, and no answer; once the answer has gone, it ends the drop,
// never a spin, and the run has answered.
// How the connection ends: cleanly, as where nothing is left unread, or
// with a reset.
enum class End { clean, reset };

// Columns: what the row shows; where strace acts and what it does; what the
// client sends once it has the answer, and whether it then half-closes or
// reads on; all it receives; the run's standard error; its status; how the
// connection ends; the connection, a Unix stream socket unless it says
// another.
struct DropFault {
  std::string name;
  Site site;
  std::string what;
  std::string later;
  Then then;
  std::string want;
  std::string err;
  int status;
  End end;
  Stream connection = Stream::socket;
};

class DropFaults : public ::testing::TestWithParam<DropFault> {};

TEST_P(DropFaults, AreReadErrorsOnlyBeforeTheAnswer) {
  SKIP_IF(!have_strace(), "needs strace, to make the drop fail");
  const DropFault& row = GetParam();
  const Client client = busy_client(row.connection, row.later, row.then);
  Heard heard;
  const Start start = served(row.connection, client, prompt + yes, &heard);
  const std::string inject = injection(row.site, row.what, start);
  ASSERT_NE(inject, "") << "no " << row.site.from << " to count from";
  const Result r = start([&] { exec_under_strace(row.site.call, {inject}); });
  EXPECT_EQ(r.out, row.want);
  EXPECT_EQ(r.err, row.err);
  EXPECT_EQ(r.status, row.status);
  EXPECT_EQ(heard.clean, row.end == End::clean) << "whether the connection ended cleanly";
}

// What has come is counted before the answer; what is dropped, after it.
const Site counting_what_has_come = first_after("ioctl", "ioctl(0, FIONREAD");
const Site the_drop = first_after_the_answer("recvmsg", yes);
const Site the_wait = first_after_the_answer("poll,ppoll", yes);
// Every receive once the answer has gone, the first 100 of them.
const Site every_drop = {"recvmsg", the_drop.from, "", 0, 100};

INSTANTIATE_TEST_SUITE_P(
    Drain, DropFaults,
    ::testing::ValuesIn(posix_only<DropFault>({
        // No answer, and what had come is left: the close is a reset.
        {"counting_what_has_come_fails", counting_what_has_come, "error=EIO", "", Then::half_closes,
         prompt, "siedem: cannot read standard input: Input/output error\n", 1, End::reset},
        {"counting_what_has_come_is_interrupted", counting_what_has_come, "error=EINTR", "",
         Then::half_closes, prompt + yes, "", 0, End::clean},
        // The answer has gone; what had come is left.
        {"the_drop_fails", the_drop, "error=ECONNRESET", "", Then::half_closes, prompt + yes, "", 0,
         End::reset},
        {"the_drop_is_interrupted", the_drop, "error=EINTR", "", Then::half_closes, prompt + yes,
         "", 0, End::clean},
        // What had come is dropped without a wait.
        {"every_wait_fails", every("poll,ppoll"), "error=EINVAL", "", Then::half_closes,
         prompt + yes, "", 0, End::clean},
        {"the_wait_is_interrupted", the_wait, "error=EINTR", "more", Then::half_closes,
         prompt + yes, "", 0, End::clean},
        // Each drop is held past the drain's deadline: the wait after it is
        // of no time, not for ever, and the run ends with its client silent.
        {"every_drop_held_past_the_deadline", every_drop, "delay_exit=1600000", "", Then::reads_on,
         prompt + yes, "", 0, End::clean},
        // Where SO_PASSCRED cannot be asked, it is taken for off, and set.
        {"asking_for_credentials_fails",
         first_after("getsockopt", "getsockopt(0, SOL_SOCKET, SO_PASSCRED"), "error=ENOMEM", "",
         Then::half_closes, prompt + yes, "", 0, End::clean, Stream::seqpacket},
    })),
    ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DropFaults);

// Once the answer has gone, a client that had sent more than a line and is
// then silent, not ending its side, is waited for, without a spin, and the
// run ends within the drain's bounds; one that ends its side once it has
// the answer ends the drain there. A drain that waits makes a few calls on
// the standard streams; one that spins, thousands.
struct Silent {
  std::string name;
  Stream connection;
  Then then;
};

class TheDrainWaits : public ::testing::TestWithParam<Silent> {};

TEST_P(TheDrainWaits, WithoutSpinning) {
  SKIP_IF(!have_strace(), "needs strace, to count the calls a run makes");
  const Silent& row = GetParam();
  const Client client = busy_client(row.connection, "", row.then);
  Heard heard;
  Result r;
  const int calls = count_calls(r, served(row.connection, client, prompt + yes, &heard));
  EXPECT_EQ(r.out, prompt + yes);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(heard.clean) << "the connection ended with a reset";
  EXPECT_GE(calls, 0) << "strace's log could not be read";
  EXPECT_LT(calls, 50) << "calls on the standard streams, a wait among them";
}

INSTANTIATE_TEST_SUITE_P(Drain, TheDrainWaits,
                         ::testing::ValuesIn(posix_only<Silent>({
                             {"for_a_silent_client", Stream::socket, Then::reads_on},
                             {"for_a_silent_client_of_records", Stream::seqpacket, Then::reads_on},
                             {"for_the_clients_end", Stream::socket, Then::half_closes},
                             {"for_the_clients_end_of_records", Stream::seqpacket,
                              Then::half_closes},
                         })),
                         ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TheDrainWaits);

// A client that sends more than a run drops in all while it reads: 64 MiB
// and half a MiB past its number, or 70,000 records of a byte. It gets its
// answer, and the run stops dropping at the limit and ends, so that the
// rest finds no reader: the client's sends are refused. A run that drains
// makes a call or two for each piece that comes; one that spins at the
// limit until its time is up makes tens of thousands, where strace counts
// them.
// Columns: the row's name; the connection; what the client sends, and how
// many times, after "7\n" and 5000 bytes; how many calls the run may make
// on its standard streams, 0 where they are not counted.
struct Limit {
  std::string name;
  Stream connection;
  std::string piece;
  std::size_t times;
  int most_calls;
};

class TheDrain : public ::testing::TestWithParam<Limit> {};

TEST_P(TheDrain, EndsAtItsLimit) {
  const Limit& row = GetParam();
  SKIP_IF(row.most_calls > 0 && !have_strace(), "needs strace, to count the calls a run makes");
  const Client client = {{"7\n" + std::string(5000, 'x')}, {{"", row.piece, row.times}}};
  Heard heard;
  const Start start = served(row.connection, client, prompt + yes, &heard);
  Result r;
  const int calls = row.most_calls > 0 ? count_calls(r, start) : 0;
  if (row.most_calls == 0) r = start({});
  EXPECT_EQ(r.out, prompt + yes);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(heard.trouble.rfind("send: ", 0), 0u) << "the run dropped all the client sent";
  EXPECT_GE(calls, 0) << "strace's log could not be read";
  if (row.most_calls > 0) {
    EXPECT_LT(calls, row.most_calls) << "calls on the standard streams to drop 64 MiB";
  }
}

INSTANTIATE_TEST_SUITE_P(Drain, TheDrain,
                         ::testing::ValuesIn(posix_only<Limit>({
                             {"of_64_MiB", Stream::socket, std::string(1 << 16, 'z'), 1032, 4000},
                             {"of_65536_records", Stream::seqpacket, "z", 70000, 0},
                         })),
                         ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TheDrain);

}  // namespace
}  // namespace siedem
