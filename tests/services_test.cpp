// SPDX-License-Identifier: MIT
//
// Services: a connection that carries the answers, as inetd hands a service its client. A run
// answers as soon as its number ends, then drops what had come and drains a client still
// sending, so that nothing is left unread at the close, which would make it a reset.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "service.h"

namespace siedem {
namespace {

using std::chrono::milliseconds;

// The connections a row runs on: all of them, or only those of records.
enum class On { any_connection, records };

// Columns: what the row shows; the service, a shell command on "$@", the
// program; its client; all that the client receives; the connections it
// runs on.
struct Service {
  std::string name;
  const char* service;
  Client client;
  std::string want;
  On on = On::any_connection;
};

// The number's record, then `n` records that each hold `text`.
std::vector<std::string> number_then(std::size_t n, const std::string& text) {
  std::vector<std::string> records = {"7\n"};
  records.insert(records.end(), n, text);
  return records;
}

const char* const once = R"("$@")";
const char* const twice = R"("$@"; "$@")";

struct ServiceRow {
  Service service;
  Stream connection;  // TCP, over IPv6 too, or a Unix stream or seqpacket socket
  std::string name;
};

class Services : public ::testing::TestWithParam<const ServiceRow*> {};

TEST_P(Services, AnswerEveryNumberAndEndCleanly) {
  const Service& row = GetParam()->service;
  Result r;
  Heard heard;
  const auto service = [&] { exec_program({}, {"sh", "-c", row.service, "sh"}); };
  if (!serve_client(GetParam()->connection, row.client, row.want, service, r, &heard)) {
    GTEST_SKIP() << "this connection cannot be made, or hold what the client sends first, here: "
                 << std::strerror(errno);
  }
  EXPECT_EQ(r.out, row.want);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(heard.trouble, "");
  if (!still_sending(row.client)) {
    EXPECT_TRUE(heard.clean) << "no clean end of the stream: " << std::strerror(heard.reason);
    return;
  }
  EXPECT_TRUE(heard.clean || heard.reason == ECONNRESET)
      << "no end of the stream: " << std::strerror(heard.reason);
  // The run drains after it has answered, never before: for a while, where
  // a trickle reaches no other bound.
  if (row.client.then == Then::trickles) {
    EXPECT_GT(heard.answered_for, std::chrono::seconds(1)) << "the answer came only at the end";
  }
}

// A line past the number, and a line more: as a client taking turns sends.
const std::string a_line_past_12 = "12 " + std::string(a_line - 2, 'x') + "\n";

const std::vector<ServiceRow>& service_rows() {
  static const std::vector<ServiceRow> all = [] {
    const std::string more(5000, 'x');
    const std::string block(1 << 16, 'y');
    const std::vector<Service> services = {
        {"a_number", once, {{"172\n"}}, prompt + yes},
        {"CR_LF", once, {{"172\r\n"}}, prompt + yes},
        {"no_number", once, {{"abc\n"}}, prompt + no},
        {"a_blank_line_after", once, {{"172\n\n"}}, prompt + yes},
        {"two_lines", once, {{"172\n7\n"}}, prompt + yes},
        {"three_numbers", once, {{"12 17\n 7 rest\n"}}, prompt + no},
        {"600000_blanks_after",
         once,
         {{}, {{"", "12" + std::string(600000, ' ') + "\n"}}},
         prompt + no},
        {"after_the_prompt", once, {{}, {{prompt, "17\n"}}}, prompt + yes},
        {"two_runs_in_turns",
         twice,
         {{"12\n"}, {{prompt + no, "77\n"}}},
         prompt + no + prompt + yes},
        // Past a long number, a line: the run after it still takes its turn.
        {"a_long_number_and_a_line_then_a_turn",
         twice,
         {{std::string(3000, '1') + " " + std::string(1200, 'x') + "\n"}, {{prompt + no, "77\n"}}},
         prompt + no + prompt + yes},
        // As much as a line, and not more: still taking turns. A byte more,
        // and the client is still sending: its next line is drained.
        {"a_line_then_a_turn",
         twice,
         {{a_line_past_12}, {{prompt + no, "77\n"}}},
         prompt + no + prompt + yes},
        {"a_line_and_a_byte_then_no_turn",
         twice,
         {{a_line_past_12 + "x"}, {{prompt + no, "77\n"}}},
         prompt + no + prompt + no},
        // Numbers sent at once reach the first run, as with a plain reader.
        {"two_runs_both_numbers_at_once", twice, {{"12\n77\n"}}, prompt + no + prompt + no},
        {"two_runs_three_numbers_at_once",
         twice,
         {{"12 17\n 7 rest\n"}},
         prompt + no + prompt + no},
        {"what_comes_after_the_answer_stays",
         R"("$@"; cat)",
         {{"12\n"}, {{prompt + no, "rest\n"}}},
         prompt + no + "rest\n"},
        // Still sending: the answer waits for none of them, and the run
        // ends within its bounds, however the client sends.
        {"a_client_trickling", once, {{"17\n" + more}, {}, Then::trickles}, prompt + yes},
        {"a_client_pausing_as_curl_does",
         once,
         {{"7\n" + more},
          {{"", block, 2, milliseconds(250)},
           {"", block, 2, milliseconds(250)},
           {"", block, 2, milliseconds(250)}},
          Then::reads_on},
         prompt + yes},
        {"20_MiB_while_reading", once, {{"7\n" + block}, {{"", block, 319}}}, prompt + yes},
        {"a_flood_from_4_processes", once, {{"17\n" + more}, {}, Then::floods}, prompt + yes},
        // On a seqpacket socket, records, which count as a line does: more
        // than one past the number's own and the client is still sending.
        // Small ones, or empty ones, which no count of bytes shows.
        {"a_flood_of_empty_records",
         once,
         {{"17\n", "", ""}, {}, Then::floods, ""},
         prompt + yes,
         On::records},
        {"10_records_then_290_more",
         once,
         {number_then(10, "x"), {{"", "x", 290}}},
         prompt + yes,
         On::records},
        {"empty_records_then_1000_more",
         once,
         {number_then(100, ""), {{"", "", 1000}}},
         prompt + yes,
         On::records},
        {"empty_records_then_20000_more",
         once,
         {number_then(100, ""), {{"", "", 20000}}},
         prompt + yes,
         On::records},
        {"an_empty_record_between", once, {{"17\n", "", "more\n"}}, prompt + yes},
        {"an_empty_record_last", once, {{"17\n", ""}}, prompt + yes},
        {"an_empty_record_after_more", once, {{"17\n", "more\n", ""}}, prompt + yes},
        {"an_empty_record_then_a_byte", once, {{"17\n", "", "x"}}, prompt + yes},
        {"two_empty_records_last", once, {{"17\n", "", ""}}, prompt + yes},
        {"two_empty_records_last_and_no_end",
         once,
         {{"17\n", "", ""}, {}, Then::reads_on},
         prompt + yes},
        {"a_letter_and_two_empty_records", once, {{"17\n", "x", "", ""}}, prompt + yes},
        {"a_letter_and_two_empty_records_and_no_end",
         once,
         {{"17\n", "x", "", ""}, {}, Then::reads_on},
         prompt + yes},
        // An empty record from a client still sending is no end of it.
        {"an_empty_record_then_more_later",
         once,
         {{"17\n" + more, ""}, {{"", block, 1, milliseconds(250)}}},
         prompt + yes},
    };
    std::vector<ServiceRow> rows;
    for (const Stream connection : {Stream::tcp, Stream::tcp6, Stream::socket, Stream::seqpacket})
      for (const Service& s : services)
        if (s.on == On::any_connection || connection == Stream::seqpacket)
          rows.push_back({s, connection, name_of(connection) + "_" + s.name});
    return posix_only(rows);
  }();
  return all;
}

INSTANTIATE_TEST_SUITE_P(Services, Services, ::testing::ValuesIn(each(service_rows())), ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Services);

// The bytes that a run's reads of standard input took before it wrote its
// answer, as strace saw its calls: its receives, but for its peeks, and its
// reads. -1 if the answer is not there.
long taken_before_the_answer(const std::vector<std::string>& calls) {
  long taken = 0;
  for (const std::string& made : calls) {
    if (made.rfind("write(1, \"Jest", 0) == 0) return taken;
    const bool takes =
        made.rfind("read(0,", 0) == 0 ||
        (made.rfind("recvmsg(0,", 0) == 0 && made.find("MSG_PEEK") == std::string::npos);
    const std::size_t result = made.rfind(" = ");  // strace pads before it
    if (takes && result != std::string::npos)
      taken += std::max(0L, std::strtol(made.c_str() + result + 3, nullptr, 10));
  }
  return -1;
}

// The answer goes as soon as the number has ended, whatever the client
// sends: before it, a run takes nothing past the number but what its own
// read took, the rest of the number's record on a seqpacket socket; what
// has come is dropped only once the answer has gone. The client sends
// "17\n", and 8 MiB while it reads.
struct FirstRow {
  Stream connection;
  long taken;  // what the number's read takes
  std::string name;
};

class TheAnswer : public ::testing::TestWithParam<FirstRow> {};

TEST_P(TheAnswer, GoesBeforeAnythingIsDropped) {
  SKIP_IF(!have_strace(), "needs strace, to see what a run takes");
  const Client client = {{"17\n"}, {{"", std::string(1 << 16, 'z'), 128}}};
  Result r;
  const auto calls = traced_calls("read,recvmsg,write", {},
                                  served(GetParam().connection, client, prompt + yes), &r);
  ASSERT_TRUE(calls) << "strace's log could not be read";
  EXPECT_EQ(r.out, prompt + yes);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(taken_before_the_answer(*calls), GetParam().taken) << "bytes taken before the answer";
}

INSTANTIATE_TEST_SUITE_P(Services, TheAnswer,
                         ::testing::ValuesIn(posix_only<FirstRow>({{Stream::tcp, 2, "tcp"},
                                                                   {Stream::socket, 2, "socket"},
                                                                   {Stream::seqpacket, 3,
                                                                    "seqpacket"}})),
                         ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TheAnswer);

// What comes once the answer has gone, while strace holds one of the run's
// looks for a second: the next turn of a client taking turns, at most a line
// or a record, stays for the next reader, which cat shows; more than that is
// a client still sending, which the run's last look before the close finds,
// and drains, so that the close is no reset.
// Columns: what the row shows; the connection; the service; the look held,
// the first call of its kind once the answer has gone; the client; all it
// receives.
struct Late {
  std::string name;
  Stream connection;
  const char* service;
  std::string held;
  Client client;
  std::string want;
};

class AfterTheAnswer : public ::testing::TestWithParam<Late> {};

TEST_P(AfterTheAnswer, ATurnStaysAndMoreIsDrained) {
  SKIP_IF(!have_strace(), "needs strace, to hold the run's look");
  const Late& row = GetParam();
  const std::string answer = row.want.substr(prompt.size(), yes.size());
  const Start as_served = served(row.connection, row.client, row.want);
  const std::string hold =
      injection(first_after_the_answer(row.held, answer), "delay_enter=1000000", as_served);
  ASSERT_NE(hold, "") << "no " << row.held << " after the answer";
  Result r;
  Heard heard;
  ASSERT_TRUE(serve_client(
      row.connection, row.client, row.want,
      [&] {
        exec_under_strace(row.held, {hold}, "/dev/null", {"sh", "-c", row.service, "sh"});
      },
      r, &heard));
  EXPECT_EQ(r.out, row.want);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(heard.trouble, "");
  EXPECT_TRUE(heard.clean) << "no clean end of the stream: " << std::strerror(heard.reason);
}

INSTANTIATE_TEST_SUITE_P(Services, AfterTheAnswer,
                         ::testing::ValuesIn(posix_only<Late>({
                             // Held: the look for empty records behind what had come.
                             {"a_record_stays",
                              Stream::seqpacket,
                              R"("$@"; cat)",
                              "recvmsg",
                              {{"12\n"}, {{prompt + no, "x"}}},
                              prompt + no + "x"},
                             // Held: the count of what has come since the answer.
                             {"more_than_a_line_is_drained",
                              Stream::socket,
                              once,
                              "ioctl",
                              {{"7\n"}, {{prompt + yes, std::string(a_line + 1, 'x')}}},
                              prompt + yes},
                             {"two_records_are_drained",
                              Stream::seqpacket,
                              once,
                              "ioctl",
                              {{"7\n"}, {{prompt + yes, "a"}, {prompt + yes, "b"}}},
                              prompt + yes},
                         })),
                         ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(AfterTheAnswer);

}  // namespace
}  // namespace siedem
