// SPDX-License-Identifier: MIT
//
// Sockets: records, low-water marks, timeouts, and services whose connection carries the answers.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"

namespace siedem {
namespace {

// Datagram and sequenced-packet sockets, whose reads take one record and
// drop what they leave of it: a record is judged whole, however long, and
// a number may go on into the next record, as with a plain read. What
// follows the number in its record goes with it; later records stay whole.
struct SocketType {
  int type;
  std::string name;
};

class Records : public ::testing::TestWithParam<SocketType> {};

TEST_P(Records, AreJudgedWholeAndLaterOnesStay) {
  SKIP_IF(windows, "needs Unix sockets");
  const std::vector<std::string> records = {"12 17 rest",
                                            "1",
                                            "7 x",
                                            std::string(5000, '1') + "7" + "123 tail",
                                            std::string(4096, '1') + "7 rest",
                                            "next"};
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, GetParam().type | SOCK_CLOEXEC, 0, ends), 0);
  for (const std::string& record : records)
    ASSERT_EQ(send(ends[1], record.data(), record.size(), MSG_DONTWAIT),
              static_cast<ssize_t>(record.size()));
  for (const std::string& answer : {no, yes, yes, yes})
    expect_answer(run_on(ends[0]), "the records", answer);
  // Without waiting: a datagram socket never ends.
  std::vector<std::string> left;
  char buffer[1 << 13];
  for (ssize_t n; (n = recv(ends[0], buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
    left.emplace_back(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(left, std::vector<std::string>{"next"});
  close(ends[0]);
  close(ends[1]);
}

INSTANTIATE_TEST_SUITE_P(Sockets, Records,
                         ::testing::Values(SocketType{SOCK_DGRAM, "datagrams"},
                                           SocketType{SOCK_SEQPACKET, "sequenced packets"}),
                         ByName());

struct StreamKind {
  Stream stream;
  std::string name;
};

// A low-water mark (SO_RCVLOWAT) holds a read back until that many bytes
// have come, for a run as for any reader. Once it is met, a run answers as
// soon as its number has ended, and leaves the line end, though it is less
// than the mark. The mark is 3, and only "12\n" comes, the writer staying.
class LowWaterMark : public ::testing::TestWithParam<StreamKind> {};

TEST_P(LowWaterMark, ThatIsMetHoldsNoAnswerBack) {
  SKIP_IF(windows, "needs Unix sockets");
  int ends[2];
  ASSERT_TRUE(stream_pair(GetParam().stream, ends));
  const int mark = 3;
  ASSERT_EQ(setsockopt(ends[0], SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark), 0);
  ASSERT_EQ(write(ends[1], "12\n", 3), 3);
  expect_answer(run_on(ends[0]), "12\n", no);
  char left[4] = {};
  EXPECT_EQ(recv(ends[0], left, sizeof left, MSG_DONTWAIT), 1);
  EXPECT_EQ(left[0], '\n');
  close(ends[0]);
  close(ends[1]);
}

// The stream sockets a low-water mark and a timeout are tried on.
const auto both_sockets =
    ::testing::Values(StreamKind{Stream::tcp, "TCP"}, StreamKind{Stream::socket, "a Unix socket"});

INSTANTIATE_TEST_SUITE_P(Sockets, LowWaterMark, both_sockets, ByName());

// A receive timeout (SO_RCVTIMEO) that runs out is a read error, as cat
// reports it: nothing is waited for past it, and nothing is answered.
class ReceiveTimeout : public ::testing::TestWithParam<StreamKind> {};

TEST_P(ReceiveTimeout, IsAReadError) {
  SKIP_IF(windows, "needs Unix sockets");
  int ends[2];
  ASSERT_TRUE(stream_pair(GetParam().stream, ends));
  const timeval timeout = {0, 200000};
  ASSERT_EQ(setsockopt(ends[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
  ASSERT_EQ(write(ends[1], "1", 1), 1);  // a number begun, which never ends
  const auto start = std::chrono::steady_clock::now();
  const Result r = run_on(ends[0]);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.out, prompt);
  EXPECT_EQ(r.err, "siedem: cannot read standard input: Resource temporarily unavailable\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(took, std::chrono::seconds(5));
  close(ends[0]);
  close(ends[1]);
}

INSTANTIATE_TEST_SUITE_P(Sockets, ReceiveTimeout, both_sockets, ByName());

// A connection that carries the answers, whose drop strace makes fail or
// interrupts. Before the answer, a failure is a read error, and no answer;
// once the answer has gone, it ends the drop, never a spin, and the run has
// answered. The client has sent its number and more than 4 KiB before the
// run starts, so the run drops it all with its fourth receive, after a
// peek, a take and a peek; then it drains, with the first poll as its wait,
// which fails every time where it fails. The client sends `later` once it
// has the answer, then half-closes.
// Columns: what the row shows; what strace does, CALL:WHAT; what the client
// sends later; all it receives; the run's standard error; its status.
struct DropFault {
  std::string name;
  std::string inject;
  std::string later;
  std::string want;
  std::string err;
  int status;
};

class DropFaults : public ::testing::TestWithParam<DropFault> {};

TEST_P(DropFaults, AreReadErrorsOnlyBeforeTheAnswer) {
  SKIP_IF(windows, "needs a socket as a POSIX descriptor");
  SKIP_IF(!have_strace(), "needs strace, to make the drop fail");
  const DropFault& row = GetParam();
  int ends[2], err[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  const std::string first = "17\n" + std::string(5000, 'x');
  ASSERT_EQ(write(ends[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(ends[0], 0);
    dup2(ends[0], 1);
    dup2(err[1], 2);
    const std::string call = row.inject.substr(0, row.inject.find(':'));
    exec_under_strace(call, std::vector<std::string>{row.inject});
  }
  close(ends[0]);
  close(err[1]);
  std::string received;
  char buffer[256];
  for (pollfd p = {ends[1], POLLIN, 0}; poll(&p, 1, timeout_ms) == 1;) {
    const ssize_t n = recv(ends[1], buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
    if (received == prompt + yes) {
      send(ends[1], row.later.data(), row.later.size(), MSG_NOSIGNAL);
      shutdown(ends[1], SHUT_WR);
    }
  }
  close(ends[1]);
  EXPECT_EQ(received, row.want);
  EXPECT_EQ(read_to_end(err[0]), row.err);
  close(err[0]);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  EXPECT_EQ(status_of(wait_status), row.status);
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, DropFaults,
    ::testing::Values(DropFault{"the receive fails before the answer",
                                "recvfrom:error=ECONNRESET:when=4", "", prompt,
                                "siedem: cannot read standard input: Connection reset by peer\n",
                                1},
                      DropFault{"the receive fails after the answer",
                                "recvfrom:error=ECONNRESET:when=5", "", prompt + yes, "", 0},
                      DropFault{"the wait fails after the answer", "poll,ppoll:error=EINVAL", "",
                                prompt + yes, "", 0},
                      DropFault{"the wait is interrupted after the answer",
                                "poll,ppoll:error=EINTR:when=1", "more", prompt + yes, "", 0}),
    ByName());

// As inetd runs a service (systemd's Accept=yes, socat's nofork): the
// client's connection is both standard input and output. Before it answers,
// a run drops what else the client has sent by then, and after it, what a
// client still sending sends, for a while; so that nothing is left unread
// when the connection closes, which would make the close a reset and drop
// answers not yet sent. The client acknowledges late, as across a real
// network, and reads all the while.
enum class Connection { tcp4, tcp6, unix_stream, unix_seqpacket };

// A client's step: once it has received `after`, counted from the start of
// the stream, it pauses for `pause`, then sends `send`, `times` over, in
// pieces of at most 64 KiB, which a seqpacket socket takes as a record each;
// an empty `send` is an empty record there.
struct Step {
  std::string after;
  std::string send;
  std::size_t times = 1;
  std::chrono::milliseconds pause{0};
};

// What the client does after its steps: half-closes and reads to the end;
// reads to the end, as curl's telnet does; or sends a byte every 20 ms until
// the end comes, which may then be a reset, as from any server that closes
// on a client still sending.
enum class Then { half_closes, reads_on, trickles };

// Columns: what the row shows; the service, a shell command on "$@", the
// program; the client's steps; all that the client receives; what the
// client does after its steps.
struct Service {
  std::string name;
  const char* service;
  std::vector<Step> steps;
  std::string want;
  Then then = Then::half_closes;
};

struct ServiceRow {
  Service service;
  Connection connection;
  std::string name;
};

bool connection_pair(Connection c, int ends[2]) {
  if (c == Connection::tcp4 || c == Connection::tcp6) {
    if (!tcp_connection(ends, c == Connection::tcp4 ? AF_INET : AF_INET6)) return false;
    const int off = 0;
    return setsockopt(ends[1], IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off) == 0;
  }
  const int type = c == Connection::unix_stream ? SOCK_STREAM : SOCK_SEQPACKET;
  return socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) == 0;
}

// Sends all of `text` on `fd`, an empty record for an empty text on a
// seqpacket socket; false if the stream will not take it.
bool send_all(int fd, const std::string& text) {
  std::size_t at = 0;
  do {
    const std::size_t piece = std::min<std::size_t>(text.size() - at, 1 << 16);
    const ssize_t n = send(fd, text.data() + at, piece, MSG_NOSIGNAL);
    if (n < 0) return false;
    at += static_cast<std::size_t>(n);
  } while (at < text.size());
  return true;
}

class Services : public ::testing::TestWithParam<const ServiceRow*> {};

TEST_P(Services, AnswerEveryNumberAndEndCleanly) {
  SKIP_IF(windows, "needs a socket as a POSIX descriptor");
  const Service& row = GetParam()->service;
  int ends[2], err[2];
  if (!connection_pair(GetParam()->connection, ends)) {
    GTEST_SKIP() << "this connection cannot be made here: " << std::strerror(errno);
  }
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(ends[0], 0);
    dup2(ends[0], 1);
    dup2(err[1], 2);
    exec_program({}, {"sh", "-c", row.service, "sh"});
  }
  close(ends[0]);
  close(err[1]);

  using clock = std::chrono::steady_clock;
  std::mutex lock;
  std::condition_variable changed;
  std::string received;
  bool over = false;    // the stream has ended
  std::string trouble;  // what went wrong on the client's side
  clock::time_point answered, finished;
  auto has = [&](const std::string& text) { return received.find(text) != std::string::npos; };
  // The client's steps, each once what it waits for has come, and never
  // after the end: a text that does not come fails the row there.
  std::thread client([&] {
    for (const Step& step : row.steps) {
      std::unique_lock<std::mutex> held(lock);
      changed.wait_for(held, std::chrono::milliseconds(timeout_ms),
                       [&] { return over || has(step.after); });
      if (!has(step.after)) {
        trouble = "the client never received " + escaped(step.after);
        break;
      }
      held.unlock();
      std::this_thread::sleep_for(step.pause);
      for (std::size_t i = 0; i < step.times && trouble.empty(); ++i)
        if (!send_all(ends[1], step.send)) trouble = std::string("send: ") + std::strerror(errno);
      if (!trouble.empty()) break;
    }
    std::unique_lock<std::mutex> held(lock);
    if (row.then == Then::trickles && trouble.empty()) {
      const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
      while (!changed.wait_for(held, std::chrono::milliseconds(20), [&] { return over; })) {
        if (clock::now() > deadline) {
          trouble = "the run did not end while its client was sending";
          break;
        }
        send(ends[1], "x", 1, MSG_NOSIGNAL);
      }
    }
    if (row.then != Then::reads_on || !trouble.empty()) shutdown(ends[1], SHUT_WR);
  });
  // Meanwhile, what the client receives, to the end of the stream: 0 then,
  // or -1 with errno where the stream was reset.
  ssize_t end = -1;
  int reason = ETIMEDOUT;
  for (pollfd p = {ends[1], POLLIN, 0}; poll(&p, 1, timeout_ms) == 1;) {
    char buffer[256];
    end = recv(ends[1], buffer, sizeof buffer, 0);
    reason = errno;
    std::lock_guard<std::mutex> held(lock);
    if (end > 0) received.append(buffer, static_cast<std::size_t>(end));
    if (end > 0 && received == row.want) answered = clock::now();
    over = end <= 0;
    changed.notify_all();
    if (over) break;
  }
  finished = clock::now();
  {
    std::lock_guard<std::mutex> held(lock);
    over = true;
    changed.notify_all();
  }
  client.join();
  close(ends[1]);
  EXPECT_EQ(trouble, "");
  EXPECT_EQ(received, row.want);
  if (row.then == Then::trickles) {
    EXPECT_TRUE(end == 0 || (end < 0 && reason == ECONNRESET))
        << "no end of the stream: " << std::strerror(reason);
    // The run drains for a while after it has answered, never before.
    EXPECT_GT(finished - answered, std::chrono::seconds(1)) << "the answer came only at the end";
  } else {
    EXPECT_EQ(end, 0) << "no clean end of the stream: " << std::strerror(reason);
  }
  EXPECT_EQ(read_to_end(err[0]), "");
  close(err[0]);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  EXPECT_EQ(status_of(wait_status), 0);
}

const std::vector<ServiceRow>& service_rows() {
  static const std::vector<ServiceRow> all = [] {
    const char* const once = R"("$@")";
    const char* const twice = R"("$@"; "$@")";
    using std::chrono::milliseconds;
    const std::string more(5000, 'x');
    const std::string block(1 << 16, 'y');
    const std::vector<Service> services = {
        {"a number", once, {{"", "172\n"}}, prompt + yes},
        {"CR LF", once, {{"", "172\r\n"}}, prompt + yes},
        {"no number", once, {{"", "abc\n"}}, prompt + no},
        {"a blank line after", once, {{"", "172\n\n"}}, prompt + yes},
        {"two lines", once, {{"", "172\n7\n"}}, prompt + yes},
        {"three numbers", once, {{"", "12 17\n 7 rest\n"}}, prompt + no},
        {"600000 blanks after", once, {{"", "12" + std::string(600000, ' ') + "\n"}}, prompt + no},
        {"after the prompt", once, {{prompt, "17\n"}}, prompt + yes},
        {"two runs in turns",
         twice,
         {{"", "12\n"}, {prompt + no, "77\n"}},
         prompt + no + prompt + yes},
        // Numbers sent at once reach the first run, as with a plain reader.
        {"two runs, both numbers at once", twice, {{"", "12\n77\n"}}, prompt + no + prompt + no},
        {"two runs, three numbers at once",
         twice,
         {{"", "12 17\n 7 rest\n"}},
         prompt + no + prompt + no},
        {"what comes after the answer stays",
         R"("$@"; cat)",
         {{"", "12\n"}, {prompt + no, "rest\n"}},
         prompt + no + "rest\n"},
        // Still sending: the answer waits for none of them.
        {"a client trickling", once, {{"", "17\n" + more}}, prompt + yes, Then::trickles},
        {"a client pausing, as curl does",
         once,
         {{"", "7\n" + more},
          {"", block, 2, milliseconds(250)},
          {"", block, 2, milliseconds(250)},
          {"", block, 2, milliseconds(250)}},
         prompt + yes,
         Then::reads_on},
        {"20 MiB while reading", once, {{"", "7\n"}, {"", block, 320}}, prompt + yes},
        // On a seqpacket socket, empty records; elsewhere, nothing.
        {"an empty record between", once, {{"", "17\n"}, {"", ""}, {"", "more\n"}}, prompt + yes},
        {"an empty record last", once, {{"", "17\n"}, {"", ""}}, prompt + yes},
    };
    const std::pair<Connection, const char*> connections[] = {
        {Connection::tcp4, "TCP"},
        {Connection::tcp6, "TCP over IPv6"},
        {Connection::unix_stream, "a Unix stream socket"},
        {Connection::unix_seqpacket, "a Unix seqpacket socket"}};
    std::vector<ServiceRow> rows;
    for (const auto& [connection, name] : connections)
      for (const Service& s : services) rows.push_back({s, connection, name + (": " + s.name)});
    return rows;
  }();
  return all;
}

INSTANTIATE_TEST_SUITE_P(Sockets, Services, ::testing::ValuesIn(each(service_rows())), ByName());

}  // namespace
}  // namespace siedem
