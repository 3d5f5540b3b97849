// SPDX-License-Identifier: MIT
//
// Sockets: records, low-water marks, timeouts, and services whose connection carries the answers.
#include <fcntl.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
class Records : public ::testing::TestWithParam<Stream> {};

TEST_P(Records, AreJudgedWholeAndLaterOnesStay) {
  const std::vector<std::string> records = {"12 17 rest",
                                            "1",
                                            "7 x",
                                            std::string(5000, '1') + "7" + "123 tail",
                                            std::string(4096, '1') + "7 rest",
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

// Names rows by their stream.
struct ByStream {
  std::string operator()(const ::testing::TestParamInfo<Stream>& info) const {
    return name_of(info.param);
  }
};

INSTANTIATE_TEST_SUITE_P(
    Sockets, Records,
    ::testing::ValuesIn(posix_only<Stream>({Stream::datagrams, Stream::seqpacket})), ByStream());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Records);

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

INSTANTIATE_TEST_SUITE_P(Sockets, LowWaterMark, ::testing::ValuesIn(both_sockets()), ByStream());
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

INSTANTIATE_TEST_SUITE_P(Sockets, ReceiveTimeout, ::testing::ValuesIn(both_sockets()), ByStream());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ReceiveTimeout);

// A connection that carries the answers, whose count of what has come, drop
// or wait strace makes fail or interrupts. Before the answer, a failure is
// a read error, and no answer; once the answer has gone, it ends the drop,
// never a spin, and the run has answered. The client has sent its number
// and more than 4 KiB before the run starts, so that the run drains once it
// has answered, and on a seqpacket socket two empty records after them; it
// sends `later` once it has the answer, then half-closes.
// Columns: what the row shows; where strace acts and what it does; what the
// client sends later; all it receives; the run's standard error; its
// status; whether the connection ends cleanly, as where nothing is left
// unread; the connection, a Unix stream socket unless it says another.
struct DropFault {
  std::string name;
  Site site;
  std::string what;
  std::string later;
  std::string want;
  std::string err;
  int status;
  bool clean;
  Stream connection = Stream::socket;
};

// Runs the program as a service is run on a connection, `ends`: ends[0] its
// standard input and output, standard error a pipe. Meanwhile `client`
// talks on ends[1], which is closed after, and says what it received, which
// goes to the result's `out`. `in_child` as for run.
Result serve(int ends[2], const std::function<void()>& in_child,
             const std::function<std::string(int)>& client) {
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return {};
  // A client's send to a run that has stopped reading fails in time.
  const timeval patience = {timeout_ms / 1000, 0};
  setsockopt(ends[1], SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  const pid_t pid = launch({ends[0], ends[0], err[1], in_child});
  close(ends[0]);
  close(err[1]);
  Result r;
  r.out = client(ends[1]);
  close(ends[1]);
  pollfd ended = {err[0], POLLIN, 0};
  if (poll(&ended, 1, timeout_ms) != 1) {
    ADD_FAILURE() << "siedem did not finish in time";
    kill_run(pid);
  }
  r.err = read_to_end(err[0]);
  close(err[0]);
  r.status = exit_status_of(pid);
  return r;
}

// A client that sends nothing more and reads to the end; once it has the
// answer, it sends `later` and half-closes, if `half_close` says so.
// `clean`, where given, gets whether the end was clean, no reset.
std::function<std::string(int)> reading_to_the_end(const std::string& later, bool half_close,
                                                   bool* clean = nullptr) {
  return [later, half_close, clean](int fd) {
    std::string received;
    char buffer[256];
    for (pollfd p = {fd, POLLIN, 0}; poll(&p, 1, timeout_ms) == 1;) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (clean != nullptr) *clean = n == 0;
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
      if (received == prompt + yes && half_close) {
        send(fd, later.data(), later.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
      }
    }
    return received;
  };
}

// A connection whose client has sent its number and more than 4 KiB, and
// on a seqpacket socket two empty records after them, all before the run
// starts; ends[1] is the client's end.
void open_busy_connection(int ends[2], Stream connection = Stream::socket) {
  ASSERT_TRUE(open_stream(connection, ends));
  const std::string first = "17\n" + std::string(5000, 'x');
  ASSERT_EQ(write(ends[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  for (int i = 0; connection == Stream::seqpacket && i < 2; ++i) {
    ASSERT_EQ(send(ends[1], "", 0, 0), 0);
  }
}

class DropFaults : public ::testing::TestWithParam<DropFault> {};

TEST_P(DropFaults, AreReadErrorsOnlyBeforeTheAnswer) {
  SKIP_IF(!have_strace(), "needs strace, to make the drop fail");
  const DropFault& row = GetParam();
  bool clean = false;
  const Start start = [&](const std::function<void()>& traced) {
    int ends[2];
    open_busy_connection(ends, row.connection);
    return serve(ends, traced, reading_to_the_end(row.later, true, &clean));
  };
  const std::string inject = injection(row.site, row.what, start);
  ASSERT_NE(inject, "") << "no " << row.site.from << " to count from";
  const Result r = start([&] { exec_under_strace(row.site.call, {inject}); });
  EXPECT_EQ(r.out, row.want);
  EXPECT_EQ(r.err, row.err);
  EXPECT_EQ(r.status, row.status);
  EXPECT_EQ(clean, row.clean) << "whether the connection ended cleanly";
}

// What has come is counted before the answer; what is dropped, after it.
const Site counting_what_has_come = {"ioctl", "ioctl(0, FIONREAD"};
const Site the_drop = {"recvmsg", "write(1, \"Jest"};
const Site the_wait = {"poll,ppoll", "write(1, \"Jest"};

INSTANTIATE_TEST_SUITE_P(
    Sockets, DropFaults,
    ::testing::ValuesIn(posix_only<DropFault>({
        // No answer, and what had come is left: the close is a reset.
        {"counting_what_has_come_fails", counting_what_has_come, "error=EIO", "", prompt,
         "siedem: cannot read standard input: Input/output error\n", 1, false},
        {"counting_what_has_come_is_interrupted", counting_what_has_come, "error=EINTR", "",
         prompt + yes, "", 0, true},
        // The answer has gone; what had come is left.
        {"the_drop_fails", the_drop, "error=ECONNRESET", "", prompt + yes, "", 0, false},
        {"the_drop_is_interrupted", the_drop, "error=EINTR", "", prompt + yes, "", 0, true},
        // What had come is dropped without a wait.
        {"every_wait_fails",
         {"poll,ppoll", "", "", 0, /*count=*/0},
         "error=EINVAL",
         "",
         prompt + yes,
         "",
         0,
         true},
        {"the_wait_is_interrupted", the_wait, "error=EINTR", "more", prompt + yes, "", 0, true},
        // Where SO_PASSCRED cannot be asked, it is taken for off, and set.
        {"asking_for_credentials_fails",
         {"getsockopt", "getsockopt(0, SOL_SOCKET, SO_PASSCRED"},
         "error=ENOMEM",
         "",
         prompt + yes,
         "",
         0,
         true,
         Stream::seqpacket},
    })),
    ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DropFaults);

// Sends all of `text` on `fd`, an empty record for an empty text on a
// seqpacket socket, in pieces of at most 64 KiB, which a seqpacket socket
// takes as a record each; false if the stream will not take it.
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

// A client that sends `first`, then `blocks` blocks of 64 KiB, then
// half-closes, all while it reads to the end; `refused` says whether the
// stream stopped taking them.
std::function<std::string(int)> sending_while_reading(const std::string& first, int blocks,
                                                      bool& refused) {
  return [first, blocks, &refused](int fd) {
    std::thread client([&] {
      const std::string block(1 << 16, 'z');
      bool sent = send_all(fd, first);
      for (int i = 0; sent && i < blocks; ++i) sent = send_all(fd, block);
      refused = !sent;
      shutdown(fd, SHUT_WR);
    });
    const std::string received = reading_to_the_end("", false)(fd);
    client.join();
    return received;
  };
}

// Once the answer has gone, a client that had sent more than 4 KiB and is
// then silent, not ending its side, is waited for, without a spin, and the
// run ends within the drain's bounds; one that ends its side once it has
// the answer ends the drain there. A drain that waits makes a few calls on
// the standard streams; one that spins, thousands.
struct Silent {
  std::string name;
  Stream connection;
  bool ends;  // the client half-closes once it has the answer
};

class TheDrainWaits : public ::testing::TestWithParam<Silent> {};

TEST_P(TheDrainWaits, WithoutSpinning) {
  SKIP_IF(!have_strace(), "needs strace, to count the calls a run makes");
  const Silent& row = GetParam();
  int ends[2];
  open_busy_connection(ends, row.connection);
  bool clean = false;
  Result r;
  const int calls = count_calls(r, [&](const std::function<void()>& traced) {
    return serve(ends, traced, reading_to_the_end("", row.ends, &clean));
  });
  EXPECT_EQ(r.out, prompt + yes);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(clean) << "the connection ended with a reset";
  EXPECT_GE(calls, 0) << "strace's log could not be read";
  EXPECT_LT(calls, 50) << "calls on the standard streams, a wait among them";
}

INSTANTIATE_TEST_SUITE_P(Sockets, TheDrainWaits,
                         ::testing::ValuesIn(posix_only<Silent>({
                             {"for_a_silent_client", Stream::socket, false},
                             {"for_a_silent_client_of_records", Stream::seqpacket, false},
                             {"for_the_clients_end", Stream::socket, true},
                             {"for_the_clients_end_of_records", Stream::seqpacket, true},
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
  int times;
  int most_calls;
};

class TheDrain : public ::testing::TestWithParam<Limit> {};

TEST_P(TheDrain, EndsAtItsLimit) {
  const Limit& row = GetParam();
  SKIP_IF(row.most_calls > 0 && !have_strace(), "needs strace, to count the calls a run makes");
  int ends[2];
  ASSERT_TRUE(open_stream(row.connection, ends));
  bool refused = false;
  const auto client = [&](int fd) {
    std::thread sending([&] {
      bool sent = send_all(fd, "7\n" + std::string(5000, 'x'));
      for (int i = 0; sent && i < row.times; ++i) sent = send_all(fd, row.piece);
      refused = !sent;
      shutdown(fd, SHUT_WR);
    });
    const std::string received = reading_to_the_end("", false)(fd);
    sending.join();
    return received;
  };
  Result r;
  const int calls =
      row.most_calls > 0
          ? count_calls(
                r, [&](const std::function<void()>& traced) { return serve(ends, traced, client); })
          : 0;
  if (row.most_calls == 0) r = serve(ends, {}, client);
  EXPECT_EQ(r.out, prompt + yes);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(refused) << "the run dropped all the client sent";
  EXPECT_GE(calls, 0) << "strace's log could not be read";
  if (row.most_calls > 0) {
    EXPECT_LT(calls, row.most_calls) << "calls on the standard streams to drop 64 MiB";
  }
}

INSTANTIATE_TEST_SUITE_P(Sockets, TheDrain,
                         ::testing::ValuesIn(posix_only<Limit>({
                             {"of_64_MiB", Stream::socket, std::string(1 << 16, 'z'), 1032, 4000},
                             {"of_65536_records", Stream::seqpacket, "z", 70000, 0},
                         })),
                         ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TheDrain);

// The bytes that a run's reads of standard input took before it wrote its
// answer, as strace logged them in `log`: its receives, but for its peeks,
// and its reads. -1 if the answer is not there.
long taken_before_the_answer(const std::string& log) {
  std::ifstream lines(log);
  long taken = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find_first_not_of(' ', line.find(' '));
    if (at == std::string::npos) continue;
    const std::string made = line.substr(at);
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
// "17\n" and 8 MiB while it reads.
struct FirstRow {
  Stream connection;
  long taken;  // what the number's read takes
  std::string name;
};

class TheAnswer : public ::testing::TestWithParam<FirstRow> {};

TEST_P(TheAnswer, GoesBeforeAnythingIsDropped) {
  SKIP_IF(!have_strace(), "needs strace, to see what a run takes");
  int ends[2];
  ASSERT_TRUE(open_stream(GetParam().connection, ends)) << std::strerror(errno);
  std::string log;
  const int file = scratch_file(log);
  ASSERT_GE(file, 0);
  close(file);
  bool refused = false;
  const Result r = serve(
      ends, [&] { exec_under_strace("read,recvmsg,write", {}, log); },
      sending_while_reading("17\n", 128, refused));
  EXPECT_EQ(r.out, prompt + yes);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(taken_before_the_answer(log), GetParam().taken) << "bytes taken before the answer";
  std::remove(log.c_str());
}

INSTANTIATE_TEST_SUITE_P(Sockets, TheAnswer,
                         ::testing::ValuesIn(posix_only<FirstRow>({{Stream::tcp, 2, "tcp"},
                                                                   {Stream::socket, 2, "socket"},
                                                                   {Stream::seqpacket, 3,
                                                                    "seqpacket"}})),
                         ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TheAnswer);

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
// reads to the end, as curl's telnet does; sends a byte every 20 ms until
// the end comes; or floods, from 4 processes, each sending `flood` as fast
// as it can until the end comes, which for these two may then be a reset,
// as from any server that closes on a client still sending.
enum class Then { half_closes, reads_on, trickles, floods };

// Columns: what the row shows; the service, a shell command on "$@", the
// program; the client's steps; all that the client receives; what the
// client does after its steps; whether it has made all its steps, and
// what it does after them, before the run starts, so that the run finds
// them all there; what a flood sends at a time; whether the row needs
// records, as an empty flood does.
struct Service {
  std::string name;
  const char* service;
  std::vector<Step> steps;
  std::string want;
  Then then = Then::half_closes;
  bool queued = false;
  std::string flood = "x";
  bool records_only = false;
};

// Processes that each send `piece` on `fd` as fast as they can, until the
// stream stops taking it or the harness's time is up.
std::vector<pid_t> start_flooding(int fd, const std::string& piece) {
  std::vector<pid_t> flooders;
  for (int i = 0; i < 4; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      while (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) >= 0 &&
             std::chrono::steady_clock::now() < deadline) {
      }
      _exit(0);
    }
    if (pid > 0) flooders.push_back(pid);
  }
  return flooders;
}

// The client of a row on its end of the connection, `fd`: its steps, each
// once what it waits for has come, while it receives to the end of the
// stream; what it received.
std::string talk(const Service& row, int fd) {
  using clock = std::chrono::steady_clock;
  std::mutex lock;
  std::condition_variable changed;
  std::string received;
  bool over = false;    // the stream has ended
  std::string trouble;  // what went wrong on the client's side
  clock::time_point answered, finished;
  auto has = [&](const std::string& text) { return received.find(text) != std::string::npos; };
  const bool still_sending = row.then == Then::trickles || row.then == Then::floods;
  // A text that does not come, or not before the end, fails the row there.
  std::thread client([&] {
    for (const Step& step : row.queued ? std::vector<Step>{} : row.steps) {
      std::unique_lock<std::mutex> locked(lock);
      changed.wait_for(locked, std::chrono::milliseconds(timeout_ms),
                       [&] { return over || has(step.after); });
      if (!has(step.after)) {
        trouble = "the client never received " + escaped(step.after);
        break;
      }
      locked.unlock();
      std::this_thread::sleep_for(step.pause);
      for (std::size_t i = 0; i < step.times && trouble.empty(); ++i)
        if (!send_all(fd, step.send)) trouble = std::string("send: ") + std::strerror(errno);
      if (!trouble.empty()) break;
    }
    std::vector<pid_t> flooders;
    if (row.then == Then::floods && trouble.empty()) flooders = start_flooding(fd, row.flood);
    std::unique_lock<std::mutex> locked(lock);
    // Still sending until the run ends, or 8 s after its answer: its bounds
    // are 3 s, with room for a busy machine.
    if (still_sending && trouble.empty()) {
      const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
      while (!changed.wait_for(locked, std::chrono::milliseconds(20), [&] { return over; })) {
        if (answered != clock::time_point{} && clock::now() > answered + std::chrono::seconds(8)) {
          trouble = "the run did not end within 8 s of its answer, its client still sending";
          break;
        }
        if (clock::now() > deadline) {
          trouble = "the run did not end while its client was sending";
          break;
        }
        if (row.then == Then::trickles) send(fd, "x", 1, MSG_NOSIGNAL);
      }
    }
    locked.unlock();
    for (const pid_t flooder : flooders) {
      kill(flooder, SIGKILL);
      waitpid(flooder, nullptr, 0);
    }
    if ((row.then != Then::reads_on && !row.queued) || !trouble.empty()) shutdown(fd, SHUT_WR);
  });
  // Meanwhile, what the client receives, to the end of the stream: 0 then,
  // or -1 with errno where the stream was reset.
  ssize_t end = -1;
  int reason = ETIMEDOUT;
  for (pollfd p = {fd, POLLIN, 0}; poll(&p, 1, timeout_ms) == 1;) {
    char buffer[256];
    end = recv(fd, buffer, sizeof buffer, 0);
    reason = errno;
    std::lock_guard<std::mutex> locked(lock);
    if (end > 0) received.append(buffer, static_cast<std::size_t>(end));
    if (end > 0 && received == row.want) answered = clock::now();
    over = end <= 0;
    changed.notify_all();
    if (over) break;
  }
  finished = clock::now();
  {
    std::lock_guard<std::mutex> locked(lock);
    over = true;
    changed.notify_all();
  }
  client.join();
  EXPECT_EQ(trouble, "");
  if (still_sending) {
    EXPECT_TRUE(end == 0 || (end < 0 && reason == ECONNRESET))
        << "no end of the stream: " << std::strerror(reason);
    // The run drains after it has answered, never before: for a while,
    // where a trickle reaches no other bound.
    if (row.then == Then::trickles) {
      EXPECT_GT(finished - answered, std::chrono::seconds(1)) << "the answer came only at the end";
    }
  } else {
    EXPECT_EQ(end, 0) << "no clean end of the stream: " << std::strerror(reason);
  }
  return received;
}

// The time stamps that a sender asks for (SO_TIMESTAMPING) go to the
// connection's error queue, one for each write of the run's, and poll shows
// them as POLLERR at every call; they are no error, as SO_ERROR says, and
// no readiness: a run waits through them without spinning, and answers.
// Columns: what the row shows; whether standard input is non-blocking, the
// number then coming 1 s after the prompt; what the client sends before the
// run starts; whether it half-closes once it has the answer.
struct Stamped {
  std::string name;
  bool non_blocking;
  std::string before;
  bool half_closes;
};

class TimeStamps : public ::testing::TestWithParam<Stamped> {};

TEST_P(TimeStamps, AreNoReadiness) {
  SKIP_IF(!have_strace(), "needs strace, to count the calls a run makes");
  const Stamped& row = GetParam();
  int ends[2];
  ASSERT_TRUE(open_stream(Stream::tcp, ends)) << std::strerror(errno);
  const int stamps =
      SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY;
  ASSERT_EQ(setsockopt(ends[0], SOL_SOCKET, SO_TIMESTAMPING, &stamps, sizeof stamps), 0);
  ASSERT_TRUE(send_all(ends[1], row.before));
  const Service client = {
      row.name,
      nullptr,
      {{prompt, row.non_blocking ? "17\n" : "", 1, std::chrono::milliseconds(1000)}},
      prompt + yes,
      row.half_closes ? Then::half_closes : Then::reads_on};
  Result r;
  const int calls = count_calls(r, [&](const std::function<void()>& traced) {
    return serve(
        ends,
        [&] {
          if (row.non_blocking) fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
          traced();
        },
        [&](int fd) { return talk(client, fd); });
  });
  EXPECT_EQ(r.out, prompt + yes);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(calls, 0) << "strace's log could not be read";
  EXPECT_LT(calls, 50) << "calls on the standard streams, a wait of 1 s among them";
}

INSTANTIATE_TEST_SUITE_P(Sockets, TimeStamps,
                         ::testing::ValuesIn(posix_only<Stamped>({
                             {"a_non_blocking_input", true, "", true},
                             {"the_drain", false, "17\n" + std::string(5000, 'x'), false},
                         })),
                         ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TimeStamps);

// As inetd runs a service (systemd's Accept=yes, socat's nofork): the
// client's connection is both standard input and output. A run answers as
// soon as its number ends; then it drops what else the client had sent by
// then, and what a client still sending sends, for a while; so that nothing
// is left unread when the connection closes, which would make the close a
// reset and drop answers not yet sent. The client acknowledges late, as
// across a real network, and reads all the while.
struct ServiceRow {
  Service service;
  Stream connection;  // TCP, over IPv6 too, or a Unix stream or seqpacket socket
  std::string name;
};

class Services : public ::testing::TestWithParam<const ServiceRow*> {};

TEST_P(Services, AnswerEveryNumberAndEndCleanly) {
  const Service& row = GetParam()->service;
  const Stream connection = GetParam()->connection;
  int ends[2];
  if (!open_stream(connection, ends)) {
    GTEST_SKIP() << "this connection cannot be made here: " << std::strerror(errno);
  }
  const int off = 0;
  if (connection == Stream::tcp || connection == Stream::tcp6) {
    ASSERT_EQ(setsockopt(ends[1], IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off), 0);
  }
  if (row.queued) {
    for (const Step& step : row.steps)
      for (std::size_t i = 0; i < step.times; ++i) ASSERT_TRUE(send_all(ends[1], step.send));
    if (row.then == Then::half_closes) shutdown(ends[1], SHUT_WR);
  }
  const auto service = [&] { exec_program({}, {"sh", "-c", row.service, "sh"}); };
  const Result r = serve(ends, service, [&](int fd) { return talk(row, fd); });
  EXPECT_EQ(r.out, row.want);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

const std::vector<ServiceRow>& service_rows() {
  static const std::vector<ServiceRow> all = [] {
    const char* const once = R"("$@")";
    const char* const twice = R"("$@"; "$@")";
    using std::chrono::milliseconds;
    const std::string more(5000, 'x');
    const std::string block(1 << 16, 'y');
    const std::vector<Service> services = {
        {"a_number", once, {{"", "172\n"}}, prompt + yes},
        {"CR_LF", once, {{"", "172\r\n"}}, prompt + yes},
        {"no_number", once, {{"", "abc\n"}}, prompt + no},
        {"a_blank_line_after", once, {{"", "172\n\n"}}, prompt + yes},
        {"two_lines", once, {{"", "172\n7\n"}}, prompt + yes},
        {"three_numbers", once, {{"", "12 17\n 7 rest\n"}}, prompt + no},
        {"600000_blanks_after", once, {{"", "12" + std::string(600000, ' ') + "\n"}}, prompt + no},
        {"after_the_prompt", once, {{prompt, "17\n"}}, prompt + yes},
        {"two_runs_in_turns",
         twice,
         {{"", "12\n"}, {prompt + no, "77\n"}},
         prompt + no + prompt + yes},
        // Past a long number, a line: the run after it still takes its turn.
        {"a_long_number_and_a_line_then_a_turn",
         twice,
         {{"", std::string(3000, '1') + " " + std::string(1200, 'x') + "\n"},
          {prompt + no, "77\n"}},
         prompt + no + prompt + yes},
        // As much as a line, and not more: still taking turns.
        {"a_line_of_4_KiB_then_a_turn",
         twice,
         {{"", "12 " + std::string(4094, 'x') + "\n"}, {prompt + no, "77\n"}},
         prompt + no + prompt + yes},
        // Numbers sent at once reach the first run, as with a plain reader.
        {"two_runs_both_numbers_at_once", twice, {{"", "12\n77\n"}}, prompt + no + prompt + no},
        {"two_runs_three_numbers_at_once",
         twice,
         {{"", "12 17\n 7 rest\n"}},
         prompt + no + prompt + no},
        {"what_comes_after_the_answer_stays",
         R"("$@"; cat)",
         {{"", "12\n"}, {prompt + no, "rest\n"}},
         prompt + no + "rest\n"},
        // Still sending: the answer waits for none of them, and the run
        // ends within its bounds, however the client sends.
        {"a_client_trickling", once, {{"", "17\n" + more}}, prompt + yes, Then::trickles},
        {"a_client_pausing_as_curl_does",
         once,
         {{"", "7\n" + more},
          {"", block, 2, milliseconds(250)},
          {"", block, 2, milliseconds(250)},
          {"", block, 2, milliseconds(250)}},
         prompt + yes,
         Then::reads_on},
        {"20_MiB_while_reading", once, {{"", "7\n"}, {"", block, 320}}, prompt + yes},
        {"a_flood_from_4_processes", once, {{"", "17\n" + more}}, prompt + yes, Then::floods},
        {"a_flood_of_empty_records",
         once,
         {{"", "17\n" + more}},
         prompt + yes,
         Then::floods,
         false,
         "",
         true},
        // On a seqpacket socket, empty records, which no count of bytes
        // shows; elsewhere, nothing. All are there when the run starts, and
        // the client's end after them, or none.
        {"an_empty_record_between",
         once,
         {{"", "17\n"}, {"", ""}, {"", "more\n"}},
         prompt + yes,
         Then::half_closes,
         true},
        {"an_empty_record_last",
         once,
         {{"", "17\n"}, {"", ""}},
         prompt + yes,
         Then::half_closes,
         true},
        {"an_empty_record_after_more",
         once,
         {{"", "17\n"}, {"", "more\n"}, {"", ""}},
         prompt + yes,
         Then::half_closes,
         true},
        {"an_empty_record_then_a_byte",
         once,
         {{"", "17\n"}, {"", ""}, {"", "x"}},
         prompt + yes,
         Then::half_closes,
         true},
        {"two_empty_records_last",
         once,
         {{"", "17\n"}, {"", "", 2}},
         prompt + yes,
         Then::half_closes,
         true},
        {"two_empty_records_last_and_no_end",
         once,
         {{"", "17\n"}, {"", "", 2}},
         prompt + yes,
         Then::reads_on,
         true},
        {"a_letter_and_two_empty_records",
         once,
         {{"", "17\n"}, {"", "x"}, {"", "", 2}},
         prompt + yes,
         Then::half_closes,
         true},
        {"a_letter_and_two_empty_records_and_no_end",
         once,
         {{"", "17\n"}, {"", "x"}, {"", "", 2}},
         prompt + yes,
         Then::reads_on,
         true},
        // An empty record from a client still sending is no end of it.
        {"an_empty_record_then_more_later",
         once,
         {{"", "17\n" + more}, {"", ""}, {"", block, 1, milliseconds(250)}},
         prompt + yes},
    };
    std::vector<ServiceRow> rows;
    for (const Stream connection : {Stream::tcp, Stream::tcp6, Stream::socket, Stream::seqpacket})
      for (const Service& s : services)
        if (!s.records_only || connection == Stream::seqpacket)
          rows.push_back({s, connection, name_of(connection) + "_" + s.name});
    return posix_only(rows);
  }();
  return all;
}

INSTANTIATE_TEST_SUITE_P(Sockets, Services, ::testing::ValuesIn(each(service_rows())), ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Services);

// A record that comes once the answer has gone is the next reader's, however
// short, even where it has come by the time the run looks for empty records
// behind what it counted: strace holds that look for a second, while the
// client takes its turn with a record of one byte, which cat then shows.
TEST(Sockets, ARecordThatComesAfterTheAnswerStays) {
  SKIP_IF(windows, not_for_windows);
  SKIP_IF(!have_strace(), "needs strace, to hold the run's look");
  const Service turn = {"a_byte_after_the_answer",
                        nullptr,
                        {{"", "12\n"}, {prompt + no, "x"}},
                        prompt + no + "x",
                        Then::half_closes};
  const std::string hold =
      injection({"recvmsg", "write(1, \"Nie ma"}, "delay_enter=1000000",
                [&](const std::function<void()>& traced) {
                  int ends[2];
                  if (!open_stream(Stream::seqpacket, ends)) return Result{};
                  // Its client takes no turn: what it leaves unread would reset the close.
                  return serve(ends, traced, [&](int fd) {
                    return talk({turn.name, nullptr, {turn.steps[0]}, prompt + no}, fd);
                  });
                });
  ASSERT_NE(hold, "");
  int ends[2];
  ASSERT_TRUE(open_stream(Stream::seqpacket, ends));
  const Result r = serve(
      ends,
      [&] {
        exec_under_strace("recvmsg", {hold}, "/dev/null", {"sh", "-c", R"("$@"; cat)", "sh"});
      },
      [&](int fd) { return talk(turn, fd); });
  EXPECT_EQ(r.out, prompt + no + "x");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace siedem
