// SPDX-License-Identifier: MIT
//
// Sockets: records, low-water marks, TCP connections.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace siedem {
namespace {

// Datagram and sequenced-packet sockets, whose reads take one record and
// drop what they leave of it: a record is judged whole, however long, and
// a number may go on into the next record, as with a plain read. What
// follows the number in its record goes with it; later records stay whole.
TEST(Sockets, RecordsAreJudgedWholeAndLaterOnesStay) {
  SKIP_IF(windows, "needs Unix sockets");
  const std::vector<std::string> records = {"12 17 rest",
                                            "1",
                                            "7 x",
                                            std::string(5000, '1') + "7" + "123 tail",
                                            std::string(4096, '1') + "7 rest",
                                            "next"};
  for (const int type : {SOCK_DGRAM, SOCK_SEQPACKET}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "datagrams" : "sequenced packets");
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends), 0);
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
}

// A low-water mark (SO_RCVLOWAT) holds a read back until that many bytes
// have come, for a run as for any reader. Once it is met, a run answers as
// soon as its number has ended. The mark is 3, and only "12\n" comes, the
// writer staying; over TCP and a Unix socket.
TEST(Sockets, ALowWaterMarkThatIsMetHoldsNoAnswerBack) {
  SKIP_IF(windows, "needs Unix sockets");
  for (const bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "TCP" : "a Unix socket");
    int ends[2];
    ASSERT_TRUE(tcp ? tcp_connection(ends)
                    : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    const int mark = 3;
    ASSERT_EQ(setsockopt(ends[0], SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark), 0);
    ASSERT_EQ(write(ends[1], "12\n", 3), 3);
    expect_answer(run_on(ends[0]), "12\n", no);
    // A TCP run takes the line end after its number too.
    char left[4] = {};
    EXPECT_EQ(recv(ends[0], left, sizeof left, MSG_DONTWAIT), tcp ? -1 : 1);
    EXPECT_EQ(left[0], tcp ? '\0' : '\n');
    close(ends[0]);
    close(ends[1]);
  }
}

// As inetd runs a service (systemd's Accept=yes, socat's nofork): the
// accepted TCP connection is both standard input and output. Each run takes
// its number and the blanks through its line end, so that nothing the
// client sent is left unread when the connection closes, which would make
// the close a reset and drop answers not yet sent. The client acknowledges
// late, as across a real network.
TEST(Sockets, ATcpServiceAnswersEveryNumberAndEndsCleanly) {
  SKIP_IF(windows, "needs a TCP connection as a POSIX descriptor");
  using Steps = std::vector<std::pair<std::string, std::string>>;
  // Columns: what the row shows; the service, a shell command on "$@", the
  // program; what the client sends, each once it has received the text
  // before it, from the start; whether it then ends its side; all that the
  // client receives.
  struct Row {
    std::string name;
    const char* service;
    Steps steps;
    bool shut;
    std::string want;
  };
  const char* const once = R"("$@")";
  const char* const twice = R"("$@"; "$@")";
  const std::vector<Row> rows = {
      {"a number sent at once", once, {{"", "172\n"}}, false, prompt + yes},
      {"CR LF", once, {{"", "172\r\n"}}, false, prompt + yes},
      {"blanks before the line end", once, {{"", "123 \t\r\n"}}, false, prompt + no},
      {"after the prompt", once, {{prompt, "17\n"}}, false, prompt + yes},
      {"two runs, both numbers at once",
       twice,
       {{"", "12\n77\n"}},
       false,
       prompt + no + prompt + yes},
      {"two runs, the second after the first answer",
       twice,
       {{"", "12\n"}, {prompt + no, "77\n"}},
       false,
       prompt + no + prompt + yes},
      {"three runs sharing a line",
       R"("$@"; "$@"; "$@")",
       {{"", "12 17 7\n"}},
       false,
       prompt + no + prompt + yes + prompt + yes},
      {"what follows the line stays",
       R"("$@"; cat)",
       {{"", "12\nrest\n"}},
       true,
       prompt + no + "rest\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int ends[2], err[2];
    ASSERT_TRUE(tcp_connection(ends));
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const int off = 0;
    ASSERT_EQ(setsockopt(ends[1], IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off), 0);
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
      ASSERT_EQ(send(ends[1], send_this.data(), send_this.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(send_this.size()));
    }
    if (row.shut) shutdown(ends[1], SHUT_WR);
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
}

}  // namespace
}  // namespace siedem
