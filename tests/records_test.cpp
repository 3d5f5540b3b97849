// SPDX-License-Identifier: MIT
//
// Records: datagram and sequenced-packet sockets as input, read a record at a time; and on a
// connection that carries the answers, empty records told from the client's end, with and
// without credentials, the setting of which is left as each look found it.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "service.h"

namespace siedem {
namespace {

// Datagram and sequenced-packet sockets, whose reads take one record and
// drop what they leave of it: a record is judged whole, however long, and
// a number may go on into the next record, as with a plain read. What
// follows the number in its record goes with it; later records stay whole.
class Records : public ::testing::TestWithParam<Stream> {};

TEST_P(Records, AreJudgedWholeAndLaterOnesStay) {
  const std::vector<std::string> records = {"12 17 rest",
                                            "1",
                                            "7 x",
                                            std::string(5000, '1') + "7" + "123 tail",
                                            std::string(short_number, '1') + "7 rest",
                                            "next"};
  int ends[2];
  ASSERT_TRUE(open_stream(GetParam(), ends));
  for (const std::string& record : records)
    ASSERT_EQ(send(ends[1], record.data(), record.size(), MSG_DONTWAIT),
              static_cast<ssize_t>(record.size()));
  for (const std::string& answer : {no, yes, yes, yes}) expect_answer(run_on(ends[0]), answer);
  // Without waiting: a datagram socket never ends.
  std::vector<std::string> left;
  char buffer[1 << 13];
  for (ssize_t n; (n = recv(ends[0], buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
    left.emplace_back(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(left, std::vector<std::string>{"next"});
  close(ends[0]);
  close(ends[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Records, Records,
    ::testing::ValuesIn(posix_only<Stream>({Stream::datagrams, Stream::seqpacket})), ByStream());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Records);

// Where the credentials cannot be had, empty records are still told from
// the end, and all dropped, so that the close is clean. Where SO_PASSCRED
// cannot be set (EPERM, as a sandbox refuses it), by the client's end not
// having come: a client that sends its number and three empty records,
// then is silent. Where it cannot be read, it is taken for off, and set for
// the look: a client that has sent its number and two empty records, and
// its end, before the run starts. Once a client has ended its side and the
// option cannot be set, nothing is left to tell them apart by.
// Columns: what the row shows; where strace acts and what it does; the
// client.
struct Credentials {
  std::string name;
  Site site;
  std::string what;
  Client client;
};

class CredentialsFail : public ::testing::TestWithParam<Credentials> {};

TEST_P(CredentialsFail, EmptyRecordsAreStillDropped) {
  SKIP_IF(!have_strace(), "needs strace, to refuse the credentials");
  const Credentials& row = GetParam();
  Heard heard;
  const Start start = served(Stream::seqpacket, row.client, prompt + yes, &heard);
  const std::string inject = injection(row.site, row.what, start);
  ASSERT_NE(inject, "") << "no " << row.site.from << " to count from";
  const Result r = start([&] { exec_under_strace(row.site.call, {inject}); });
  EXPECT_EQ(r.out, prompt + yes);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(heard.clean) << "no clean end of the stream: " << std::strerror(heard.reason);
}

INSTANTIATE_TEST_SUITE_P(Records, CredentialsFail,
                         ::testing::ValuesIn(posix_only<Credentials>({
                             {"refused_to_a_silent_client",
                              every("setsockopt"),
                              "error=EPERM",
                              {{"17\n", "", "", ""}, {}, Then::reads_on}},
                             {"not_read_once_the_client_has_ended",
                              first_after("getsockopt", "getsockopt(0, SOL_SOCKET, SO_PASSCRED"),
                              "error=ENOMEM",
                              {{"17\n", "", ""}}},
                         })),
                         ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CredentialsFail);

// SO_PASSCRED is one setting of the socket, shared by every process that
// holds it, which a run turns on for a look and sets back as that look
// found it. The client has sent its number and two empty records, and
// ended its side, so that the run looks with credentials, drops the first
// record, and looks again; strace holds that drop for 2 s. Another holder
// of the socket, where the row says so, turns the setting on 0.5 s after
// the answer: the looks after that find it on, and leave it so.
enum class Sharer { none, turns_it_on };

struct SharerRow {
  std::string name;
  Sharer sharer;
};

class CredentialsSetting : public ::testing::TestWithParam<SharerRow> {};

TEST_P(CredentialsSetting, IsLeftAsEachLookFoundIt) {
  SKIP_IF(!have_strace(), "needs strace, to hold the run between its looks");
  const Client client = {{"17\n", "", ""}};
  const Site the_first_drop = {"recvmsg", "recvmsg(0,", "SCM_CREDENTIALS", 1};
  const std::string hold = injection(the_first_drop, "delay_enter=2000000",
                                     served(Stream::seqpacket, client, prompt + yes));
  ASSERT_NE(hold, "") << "no look with credentials";
  int ends[2];
  ASSERT_TRUE(open_stream(Stream::seqpacket, ends));
  ASSERT_TRUE(queue_first(ends[1], client));
  const int sharer = dup(ends[0]);
  // The client reads its answer; the sharer then acts, and the run's end is
  // waited for, which the sharer's descriptor keeps the client from seeing.
  const Result r = serve(
      ends, [&] { exec_under_strace("recvmsg", {hold}); },
      [&](int fd) {
        std::string received;
        for (pollfd p = {fd, POLLIN, 0};
             received != prompt + yes && poll(&p, 1, timeout_ms) == 1;) {
          char buffer[256];
          const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          received.append(buffer, static_cast<std::size_t>(n));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const int on = 1;
        if (GetParam().sharer == Sharer::turns_it_on)
          setsockopt(sharer, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        return received;
      });
  EXPECT_EQ(r.out, prompt + yes);
  EXPECT_EQ(r.status, 0);
  int passed = -1;
  socklen_t size = sizeof passed;
  ASSERT_EQ(getsockopt(sharer, SOL_SOCKET, SO_PASSCRED, &passed, &size), 0);
  EXPECT_EQ(passed, GetParam().sharer == Sharer::turns_it_on ? 1 : 0)
      << "SO_PASSCRED once the run has ended";
  close(sharer);
}

INSTANTIATE_TEST_SUITE_P(Records, CredentialsSetting,
                         ::testing::ValuesIn(posix_only<SharerRow>({{"off_as_found", Sharer::none},
                                                                    {"on_as_a_sharer_set_it",
                                                                     Sharer::turns_it_on}})),
                         ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CredentialsSetting);

}  // namespace
}  // namespace siedem
