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
#include <cstring>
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

// A connection that carries the answers and fails while the run drops what
// else its client sent is a read error, and no answer: strace makes the
// drop's receive fail, the fourth after two peeks and a take.
TEST(Sockets, ADropThatFailsIsAReadError) {
  SKIP_IF(windows, "needs a socket as a POSIX descriptor");
  SKIP_IF(!have_strace(), "needs strace, to make the receive fail");
  int ends[2], err[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  ASSERT_EQ(write(ends[1], "17\n rest", 8), 8);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(ends[0], 0);
    dup2(ends[0], 1);
    dup2(err[1], 2);
    exec_under_strace("recvfrom", "error=ECONNRESET:when=4");
  }
  close(ends[0]);
  close(err[1]);
  shutdown(ends[1], SHUT_WR);
  EXPECT_EQ(read_to_end(ends[1]), prompt);
  EXPECT_EQ(read_to_end(err[0]), "siedem: cannot read standard input: Connection reset by peer\n");
  close(ends[1]);
  close(err[0]);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  EXPECT_EQ(status_of(wait_status), 1);
}

// As inetd runs a service (systemd's Accept=yes, socat's nofork): the
// client's connection is both standard input and output. Before it answers,
// a run drops what else the client has sent, so that nothing is left unread
// when the connection closes, which would make the close a reset and drop
// answers not yet sent. The client acknowledges late, as across a real
// network, and reads to the end.
enum class Connection { tcp4, tcp6, unix_stream, unix_seqpacket };

// Columns: what the row shows; the service, a shell command on "$@", the
// program; what the client sends, each once it has received the text
// before it, from the start; all that the client receives.
struct Service {
  std::string name;
  const char* service;
  std::vector<std::pair<std::string, std::string>> steps;
  std::string want;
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
  // What the client receives until it has received `text`, or the end of
  // the stream: 0 then, or -1 with errno where the stream was reset.
  std::string received;
  auto receive_until = [&](const std::string& text) -> ssize_t {
    for (;;) {
      if (!text.empty() && received.find(text) != std::string::npos) return 1;
      pollfd p = {ends[1], POLLIN, 0};
      if (poll(&p, 1, timeout_ms) != 1) {
        errno = ETIMEDOUT;
        return -1;
      }
      char buffer[256];
      const ssize_t n = recv(ends[1], buffer, sizeof buffer, 0);
      if (n <= 0) return n;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  };
  for (const auto& [after, send_this] : row.steps) {
    if (!after.empty()) receive_until(after);
    for (std::size_t at = 0; at < send_this.size();) {
      // 64 KiB at most, which a seqpacket socket takes as one record.
      const std::size_t piece = std::min<std::size_t>(send_this.size() - at, 1 << 16);
      const ssize_t n = send(ends[1], send_this.data() + at, piece, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "send: " << std::strerror(errno);
      at += static_cast<std::size_t>(n);
    }
  }
  shutdown(ends[1], SHUT_WR);
  const ssize_t end = receive_until("");
  const int reason = errno;
  EXPECT_EQ(end, 0) << "no end of the stream: " << std::strerror(reason);
  EXPECT_EQ(received, row.want);
  close(ends[1]);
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
