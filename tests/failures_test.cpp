// SPDX-License-Identifier: MIT
//
// Failures: a read or write error is reported, never answered; what is not supported is worked
// around only until it has once worked.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace siedem {
namespace {

// Makes `fd` the file at `path`, in the child before exec.
void reopen(int fd, const char* path, int flags) {
  const int opened = open(path, flags);
  dup2(opened, fd);
  close(opened);
}

// Columns: what the row shows; what is done to the streams in the child;
// what reaches standard output's pipe, when it is one; standard error.
struct BadStream {
  std::string name;
  std::function<void()> in_child;
  std::string out;
  std::string err;
};

// A failed read or write is no answer: one line on standard error, status 1.
class ReadAndWriteErrors : public ::testing::TestWithParam<BadStream> {};

TEST_P(ReadAndWriteErrors, AreReported) {
  const BadStream& c = GetParam();
  const Result r = run("17\n", c.in_child);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, 1);
}

const std::string bad_input = "siedem: cannot read standard input: Bad file descriptor\n";

std::vector<BadStream> bad_streams() {
  // What a Windows build can be given too.
  std::vector<BadStream> rows = {
      {"a_full_device_as_output", [] { reopen(1, "/dev/full", O_WRONLY); }, "",
       "siedem: cannot write standard output: No space left on device\n"}};
  if (windows) return rows;
  const std::vector<BadStream> posix = {
      {"a_directory_as_input", [] { reopen(0, "/", O_RDONLY | O_DIRECTORY); }, prompt,
       "siedem: cannot read standard input: Is a directory\n"},
      {"closed_input", [] { close(0); }, prompt, bad_input},
      {"a_file_open_only_for_writing_as_input", [] { reopen(0, "/dev/null", O_WRONLY); }, prompt,
       bad_input},
      {"the_write_end_of_a_pipe_as_input",
       [] {
         int ends[2];
         if (open_stream(Stream::pipe, ends)) dup2(ends[1], 0);
       },
       prompt, bad_input},
      {"closed_output", [] { close(1); }, "",
       "siedem: cannot write standard output: Bad file descriptor\n"},
      // No SIGPIPE comes from a seqpacket socket: its write fails.
      {"a_seqpacket_socket_whose_reader_has_gone_as_output",
       [] {
         int ends[2];
         if (open_stream(Stream::seqpacket, ends) && close(ends[1]) == 0) dup2(ends[0], 1);
       },
       "", "siedem: cannot write standard output: Broken pipe\n"}};
  rows.insert(rows.end(), posix.begin(), posix.end());
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Failures, ReadAndWriteErrors, ::testing::ValuesIn(bad_streams()),
                         ByName());

// Output that fails part-way, at a file size limit set as a shell's ulimit
// sets it, with SIGXFSZ left to kill: what was written stays, cut short, and
// the failure is reported.
struct SizeLimit {
  std::size_t bytes;
  std::string name;
};

class AnswerCutShort : public ::testing::TestWithParam<SizeLimit> {};

TEST_P(AnswerCutShort, IsReported) {
  const std::size_t room = GetParam().bytes;
  std::string name;
  const int file = scratch_file(name);
  ASSERT_GE(file, 0);
  std::remove(name.c_str());
  const Result r = run("17\n", [&] {
    dup2(file, 1);
    signal(SIGXFSZ, SIG_DFL);
    const rlimit limit = {room, room};
    setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(r.err, "siedem: cannot write standard output: File too large\n");
  EXPECT_EQ(r.status, 1);
  std::string written(64, '\0');
  const ssize_t n = pread(file, written.data(), written.size(), 0);
  written.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  EXPECT_EQ(written, (prompt + yes).substr(0, room)) << "what reached the file";
  close(file);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, AnswerCutShort,
    ::testing::ValuesIn(posix_only<SizeLimit>({{prompt.size(), "room_for_the_prompt"},
                                               {prompt.size() + 2, "room_for_2_bytes_more"}})),
    ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(AnswerCutShort);

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
constexpr bool sanitized = __has_feature(address_sanitizer);
#else
constexpr bool sanitized = false;
#endif

// The program allocates nothing, so under a tight memory limit a run either
// cannot be loaded at all or answers; it never starts and then fails.
TEST(Failures, TightMemoryLimitLoadsAndAnswersOrNotAtAll) {
  SKIP_IF(sanitized, "the sanitizers need more address space than these limits give");
  // Under a runner the limit would fall on the runner.
  SKIP_IF(runner != nullptr, "the limit would measure " << runner);
  SKIP_IF(windows, "a Windows build needs a runner");
  bool answered = false;
  for (rlim_t kib = 1024; kib <= (64 << 10) && !answered; kib += 16) {
    const Result r = run("7\n", [kib] {
      const rlimit limit = {kib << 10, kib << 10};
      setrlimit(RLIMIT_AS, &limit);
    });
    answered = r.status == 0;
    if (answered) {
      EXPECT_EQ(r.out, prompt + yes) << kib << " KiB";
    } else {  // the loader could not map the libraries, or exec failed
      ASSERT_EQ(r.status, 127) << "with " << kib << " KiB of address space: " << r.err;
    }
  }
  EXPECT_TRUE(answered);
}

// A connection that its peer resets (SO_LINGER 0, then close) is a read
// error, before a number or inside one: no answer, whatever came first. A
// number that ended before the reset is answered.
// Columns: what the client sent before the reset; all the run writes to
// standard output; to standard error; its exit status.
struct Reset {
  std::string sent;
  std::string out;
  std::string err;
  int status;
  std::string name;
};

class ResetConnection : public ::testing::TestWithParam<Reset> {};

TEST_P(ResetConnection, IsAReadErrorUnlessTheNumberHadEnded) {
  const Reset& row = GetParam();
  int ends[2];
  ASSERT_TRUE(open_stream(Stream::tcp, ends)) << std::strerror(errno);
  ASSERT_EQ(write(ends[1], row.sent.data(), row.sent.size()),
            static_cast<ssize_t>(row.sent.size()));
  const linger abort = {1, 0};
  ASSERT_EQ(setsockopt(ends[1], SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  close(ends[1]);
  pollfd reset_come = {ends[0], POLLRDHUP, 0};
  ASSERT_EQ(poll(&reset_come, 1, timeout_ms), 1);
  const Result r = run_on(ends[0]);
  EXPECT_EQ(r.out, row.out);
  EXPECT_EQ(r.err, row.err);
  EXPECT_EQ(r.status, row.status);
  close(ends[0]);
}

const std::string reset = "siedem: cannot read standard input: Connection reset by peer\n";

INSTANTIATE_TEST_SUITE_P(
    Failures, ResetConnection,
    ::testing::ValuesIn(posix_only<Reset>({{"", prompt, reset, 1, "nothing_sent"},
                                           {"1", prompt, reset, 1, "a_digit_sent"},
                                           {"17", prompt, reset, 1, "a_number_not_ended"},
                                           {"17\n", prompt + yes, "", 0, "a_number_ended"}})),
    ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ResetConnection);

// What strace does to a call: WHAT, as -e inject= takes it, at a site.
struct Injected {
  Site site;
  std::string what;
};

// Whether the writer is still there when the run starts, or has gone.
enum class Writer { stays, gone };
// What a row needs of the machine beyond strace: nothing, or a preadv2
// that reaches the kernel, for strace to fake what it returns.
enum class Needs { nothing, preadv2 };

// Columns: what the row shows; the stream; what strace does; what the
// stream holds, then what comes once the run has taken it; all the run
// writes to standard output; to standard error; what is left; whether the
// writer has gone before the run starts.
struct Fault {
  std::string name;
  Stream stream;
  std::vector<Injected> injected;
  std::vector<std::string> pieces;
  std::string out;
  std::string err;
  std::string left;
  Writer writer = Writer::stays;
  Needs needs = Needs::nothing;
};

// A run of a row on a stream of its own: the first piece is there before
// it starts, and each of the rest comes once it has taken all before it,
// however slowly it starts. `in_child` starts it under strace; `left` gets
// what it left.
Result run_fault(const Fault& row, const std::function<void()>& in_child, std::string& left) {
  int ends[2];
  if (!open_stream(row.stream, ends)) {
    ADD_FAILURE() << "the stream cannot be made: " << std::strerror(errno);
    return {};
  }
  std::thread writer;
  if (row.stream == Stream::file) {
    EXPECT_TRUE(fill(ends[1], joined(row.pieces)));
    close(ends[1]);
  } else {
    EXPECT_EQ(write(ends[1], row.pieces[0].data(), row.pieces[0].size()),
              static_cast<ssize_t>(row.pieces[0].size()));
    const int in = ends[0], out = ends[1];
    writer = std::thread([in, out, &row] {
      for (std::size_t i = 1; i < row.pieces.size(); ++i) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (int unread = 1; ioctl(in, FIONREAD, &unread) == 0 && unread > 0 &&
                             std::chrono::steady_clock::now() < deadline;)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (write(out, row.pieces[i].data(), row.pieces[i].size()) < 0) break;
      }
      close(out);
    });
    if (row.writer == Writer::gone) writer.join();
  }
  const Result r = run_on(ends[0], in_child);
  if (writer.joinable()) writer.join();
  left = read_to_end(ends[0]);
  close(ends[0]);
  return r;
}

// Runs a row with strace doing what it says, each call found by what it is
// in a run made as the row's, and checks what the run does and leaves.
void expect_fault(const Fault& row) {
  SKIP_IF(!have_strace(), "needs strace, to make the call fail");
  SKIP_IF(row.needs == Needs::preadv2 && !reaches_the_kernel("preadv2"), no_preadv2);
  std::string calls;
  std::vector<std::string> injects;
  for (const Injected& i : row.injected) {
    calls += (calls.empty() ? "" : ",") + i.site.call;
    injects.push_back(injection(
        i.site, i.what,
        [&](const std::function<void()>& traced) {
          std::string left;
          return run_fault(row, traced, left);
        },
        injects));
    ASSERT_NE(injects.back(), "") << "no " << i.site.from << " to count from";
  }
  std::string left;
  const Result r = run_fault(
      row, [&] { exec_under_strace(calls, injects); }, left);
  EXPECT_EQ(r.out, row.out);
  EXPECT_EQ(r.err, row.err);
  EXPECT_EQ(r.status, row.err.empty() ? 0 : 1);
  EXPECT_EQ(left, row.left) << "what is left";
}

// The peek made after the first take from a socket.
const Site peek_after_a_take = {"recvmsg", "recvmsg(0,", "}, MSG_DONTWAIT)", 1};

const std::vector<std::string> whole = {"17 rest"};
const std::vector<std::string> later = {"1", "7 rest"};

std::string read_error(const std::string& reason) {
  return "siedem: cannot read standard input: " + reason + "\n";
}

// A peek, a take, a give-back or a write that fails for real is an error on
// every kind of input, reported, and no answer; a failed peek has taken
// nothing. So is a failure, of any kind, of a call that has worked before
// on this input. strace makes the call fail.
class Faults : public ::testing::TestWithParam<Fault> {};

TEST_P(Faults, AreReportedAndNeverAnswered) { expect_fault(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Failures, Faults,
    ::testing::ValuesIn(posix_only<Fault>({
        {"tee_EIO",
         Stream::pipe,
         {{first("tee"), "error=EIO"}},
         whole,
         prompt,
         read_error("Input/output error"),
         "17 rest"},
        {"splice_EIO",
         Stream::pipe,
         {{first("splice"), "error=EIO"}},
         whole,
         prompt,
         read_error("Input/output error"),
         "17 rest"},
        {"recvmsg_EIO",
         Stream::socket,
         {{first_peek_at_a_socket, "error=EIO"}},
         whole,
         prompt,
         read_error("Input/output error"),
         "17 rest"},
        {"recvmsg_ECONNRESET",
         Stream::socket,
         {{first_peek_at_a_socket, "error=ECONNRESET"}},
         whole,
         prompt,
         read_error("Connection reset by peer"),
         "17 rest"},
        {"recvmsg_ETIMEDOUT",
         Stream::socket,
         {{first_peek_at_a_socket, "error=ETIMEDOUT"}},
         whole,
         prompt,
         read_error("Connection timed out"),
         "17 rest"},
        // The end of a pipe is made sure of with poll, once tee has given 0.
        {"poll_ENOMEM_at_the_end_of_a_pipe",
         Stream::pipe,
         {{first_after("poll,ppoll", "tee("), "error=ENOMEM"}},
         {""},
         prompt,
         read_error("Cannot allocate memory"),
         "",
         Writer::gone},
        // The own pipe, read after each tee, fails, or has lost what tee put
        // in; that it says to try again is no reader taking the bytes.
        {"the_own_pipes_read_fails",
         Stream::pipe,
         {{first_after("read", "tee("), "error=EFAULT"}},
         whole,
         prompt,
         read_error("Bad address"),
         "17 rest"},
        {"the_own_pipes_read_says_try_again",
         Stream::pipe,
         {{first_after("read", "tee("), "error=EAGAIN"}},
         whole,
         prompt,
         read_error("Resource temporarily unavailable"),
         "17 rest"},
        {"the_own_pipes_read_after_the_take_says_try_again",
         Stream::pipe,
         {{first_after("read", "splice("), "error=EAGAIN"}},
         whole,
         prompt,
         read_error("Resource temporarily unavailable"),
         " rest"},
        {"the_own_pipe_gives_nothing",
         Stream::pipe,
         {{first_after("read", "tee("), "retval=0"}},
         whole,
         prompt,
         read_error("Input/output error"),
         "17 rest"},
        // An interruption retried leaves no EINTR to be taken for another.
        {"the_own_pipe_gives_nothing_after_an_interrupted_tee",
         Stream::pipe,
         {{first("tee"), "error=EINTR"}, {first_after("read", "tee("), "retval=0"}},
         whole,
         prompt,
         read_error("Input/output error"),
         "17 rest"},
        // The first lseek after the first read gives back.
        {"a_give_back_that_fails",
         Stream::file,
         {{first_after("lseek", "read(0,"), "error=EIO"}},
         {"12 17 rest"},
         prompt,
         read_error("Input/output error"),
         ""},
        // Once a call has worked, it is supported: a later failure is an error.
        {"a_later_tee_not_supported",
         Stream::pipe,
         {{first_after("tee", "splice("), "error=EOPNOTSUPP"}},
         later,
         prompt,
         read_error("Operation not supported"),
         "7 rest"},
        {"a_later_splice_not_supported",
         Stream::pipe,
         {{first_after("splice", "read(", "\"7 rest\""), "error=EINVAL"}},
         later,
         prompt,
         read_error("Invalid argument"),
         "7 rest"},
        {"a_later_peek_not_supported",
         Stream::socket,
         {{peek_after_a_take, "error=EOPNOTSUPP"}},
         later,
         prompt,
         read_error("Operation not supported"),
         "7 rest"},
        // A pipe read a byte at a time, where its writer sends packets, loses
        // the rest of each packet, unseen: the number cannot be judged.
        {"a_packet_read_a_byte_at_a_time",
         Stream::packet_pipe,
         {{every("tee"), "error=ENOSYS"}},
         {"12 17", "7 x"},
         prompt,
         read_error("Message too long"),
         "7 x"},
        // The same where the first packet comes only once the run waits.
        {"a_packet_read_a_byte_at_a_time_that_comes_late",
         Stream::packet_pipe,
         {{every("tee"), "error=ENOSYS"}},
         {"", "12 17", "7 x"},
         prompt,
         read_error("Message too long"),
         "7 x"},
        // A write that writes nothing is a full device, as gnulib's
        // full_write takes it: no spin.
        {"a_write_of_nothing",
         Stream::pipe,
         {{first_after("write", "write(1,"), "retval=0"}},
         whole,
         "",
         "siedem: cannot write standard output: No space left on device\n",
         "17 rest"},
    })),
    ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Faults);

// A take that is refused, after a peek that worked, has taken nothing: a
// read that does not wait takes the same bytes instead, and where that is
// refused too, the pipe is read as a byte stream. A pipe whose size reads
// as 0 is a pipe all the same.
class WorkedAround : public ::testing::TestWithParam<Fault> {};

// A row whose splice at `site` strace refuses with `error`: a read that
// does not wait takes the same bytes, and the run answers and leaves " rest".
Fault splice_refused(const std::string& name, const Site& site, const std::string& error,
                     const std::vector<std::string>& pieces) {
  return {name, Stream::pipe, {{site, "error=" + error}}, pieces, prompt + yes, "", " rest"};
}

TEST_P(WorkedAround, TheRunAnswersAndLeavesTheRest) { expect_fault(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Failures, WorkedAround,
    ::testing::ValuesIn(posix_only<Fault>({
        splice_refused("splice_EPERM", first("splice"), "EPERM", whole),
        splice_refused("splice_ENOSYS", first("splice"), "ENOSYS", whole),
        splice_refused("splice_EINVAL", first("splice"), "EINVAL", whole),
        splice_refused("every_splice_EINVAL", every("splice"), "EINVAL", later),
        // A read of no more than the pipe holds takes the same bytes.
        {"splice_and_the_read_that_does_not_wait_refused",
         Stream::pipe,
         {{every("splice"), "error=EINVAL"}, {every("preadv2"), "error=EOPNOTSUPP"}},
         later,
         prompt + yes,
         "",
         " rest"},
        // A take that finds nothing, as where another reader has taken all
        // since the peek, after one that worked: the run peeks again.
        {"a_take_by_read_that_finds_nothing_after_one_that_worked",
         Stream::pipe,
         {{every("splice"), "error=EINVAL"}, {{"preadv2", "", "", 1}, "retval=0"}},
         {std::string(short_number + 1000, '1') + " rest"},
         prompt + no,
         "",
         " rest",
         Writer::stays,
         Needs::preadv2},
        // The same where the read of what the pipe holds finds it gone.
        {"a_read_of_what_the_pipe_holds_that_finds_it_gone",
         Stream::pipe,
         {{every("splice"), "error=EINVAL"},
          {every("preadv2"), "error=EOPNOTSUPP"},
          {first_after("read", "read(0,"), "error=EAGAIN"}},
         whole,
         prompt + yes,
         "",
         " rest"},
        {"a_pipe_whose_size_reads_0",
         Stream::pipe,
         {{first_after("fcntl", "fcntl(0, F_GETPIPE_SZ"), "retval=0"}},
         whole,
         prompt + yes,
         "",
         " rest"},
    })),
    ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(WorkedAround);

}  // namespace
}  // namespace siedem
