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
         if (pipe(ends) == 0) dup2(ends[1], 0);
       },
       prompt, bad_input},
      {"closed_output", [] { close(1); }, "",
       "siedem: cannot write standard output: Bad file descriptor\n"}};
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

// Columns: what the row shows; the stream; what strace does, CALL:WHAT;
// what the stream holds, then what comes once the run has taken it; all
// the run writes to standard output; the reason it gives, if it fails;
// what is left; whether the writer has gone before the run starts.
struct Fault {
  std::string name;
  Stream stream;
  std::string inject;
  std::vector<std::string> pieces;
  std::string answer;
  std::string reason;
  std::string left;
  bool writer_gone = false;
};

// Gives the run its stream, holding `pieces`, and checks what it does and
// leaves. strace makes a call fail as `inject` says.
void expect_fault(const Fault& row) {
  SKIP_IF(!have_strace(), "needs strace, to make the call fail");
  const std::string call = row.inject.substr(0, row.inject.find(':'));
  int ends[2];
  ASSERT_TRUE(open_stream(row.stream, ends)) << std::strerror(errno);
  if (row.stream == Stream::file) {
    ASSERT_TRUE(fill(ends[1], joined(row.pieces)));
    close(ends[1]);
    ends[1] = -1;
  }
  // "when=after:CALL(..." counts from the first such call: a runner makes
  // calls of its own before the program's.
  std::string inject = row.inject;
  const std::size_t after = inject.find("when=after:");
  if (after != std::string::npos) {
    const std::string first = inject.substr(after + 11);
    // A file as the row has it; a pipe of the harness's own with the same.
    const int before = calls_before(call, first.substr(0, first.find('(')), first,
                                    row.stream == Stream::file ? ends[0] : -1);
    ASSERT_GE(before, 0) << "no " << first << " to count from";
    if (row.stream == Stream::file) {
      ASSERT_EQ(lseek(ends[0], 0, SEEK_SET), 0);
    }
    inject = inject.substr(0, after) + "when=" + std::to_string(before + 1);
  }
  std::thread writer;
  if (ends[1] >= 0) {
    // The first piece before the run starts; each of the rest once the run
    // has taken all before it, however slowly it starts, and is waiting.
    ASSERT_EQ(write(ends[1], row.pieces[0].data(), row.pieces[0].size()),
              static_cast<ssize_t>(row.pieces[0].size()));
    const int in = ends[0], out = ends[1];
    writer = std::thread([in, out, &row] {
      for (std::size_t i = 1; i < row.pieces.size(); ++i) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (int held = 1; ioctl(in, FIONREAD, &held) == 0 && held > 0 &&
                           std::chrono::steady_clock::now() < deadline;)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (write(out, row.pieces[i].data(), row.pieces[i].size()) < 0) break;
      }
      close(out);
    });
    if (row.writer_gone) writer.join();
  }
  const Result r = run_on(ends[0], [&] { exec_under_strace(call, {inject}); });
  if (writer.joinable()) writer.join();
  EXPECT_EQ(r.out, prompt + row.answer);
  EXPECT_EQ(r.err,
            row.reason.empty() ? "" : "siedem: cannot read standard input: " + row.reason + "\n");
  EXPECT_EQ(r.status, row.reason.empty() ? 0 : 1);
  if (row.stream == Stream::file) {
    std::string left(1 << 10, '\0');
    const ssize_t n = read(ends[0], left.data(), left.size());
    left.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    EXPECT_EQ(left, row.left) << "what is left";
  } else {
    EXPECT_EQ(read_to_end(ends[0]), row.left) << "what is left";
  }
  close(ends[0]);
}

// A peek, a take or a give-back that fails for real is a read error on
// every kind of input, and no answer; a failed peek has taken nothing. So
// is a failure, of any kind, of a call that has worked before on this
// input. strace makes the call fail.
class Faults : public ::testing::TestWithParam<Fault> {};

TEST_P(Faults, AreReadErrors) { expect_fault(GetParam()); }

const std::vector<std::string> whole = {"17 rest"};
const std::vector<std::string> later = {"1", "7 rest"};

INSTANTIATE_TEST_SUITE_P(
    Failures, Faults,
    ::testing::ValuesIn(posix_only<Fault>({
        {"tee_EIO", Stream::pipe, "tee:error=EIO:when=1", whole, "", "Input/output error",
         "17 rest"},
        {"splice_EIO", Stream::pipe, "splice:error=EIO:when=1", whole, "", "Input/output error",
         "17 rest"},
        {"recvfrom_EIO", Stream::socket, "recvfrom:error=EIO:when=1", whole, "",
         "Input/output error", "17 rest"},
        {"recvfrom_ECONNRESET", Stream::socket, "recvfrom:error=ECONNRESET:when=1", whole, "",
         "Connection reset by peer", "17 rest"},
        {"recvfrom_ETIMEDOUT", Stream::socket, "recvfrom:error=ETIMEDOUT:when=1", whole, "",
         "Connection timed out", "17 rest"},
        // The end of a pipe is made sure of with poll.
        {"poll_ENOMEM_at_the_end_of_a_pipe",
         Stream::pipe,
         "poll,ppoll:error=ENOMEM:when=1",
         {""},
         "",
         "Cannot allocate memory",
         "",
         /*writer_gone=*/true},
        // The own pipe, read after each tee, fails, or has lost what tee put in.
        {"the_own_pipes_read_fails", Stream::pipe, "read:error=EFAULT:when=after:tee(", whole, "",
         "Bad address", "17 rest"},
        {"the_own_pipe_gives_nothing", Stream::pipe, "read:retval=0:when=after:tee(", whole, "",
         "Input/output error", "17 rest"},
        // The first lseek after the first read gives back.
        {"a_give_back_that_fails",
         Stream::file,
         "lseek:error=EIO:when=after:read(0,",
         {"12 17 rest"},
         "",
         "Input/output error",
         ""},
        // Once a call has worked, it is supported: a later failure is an error.
        {"a_later_tee_not_supported", Stream::pipe, "tee:error=EOPNOTSUPP:when=2", later, "",
         "Operation not supported", "7 rest"},
        {"a_later_splice_not_supported", Stream::pipe, "splice:error=EINVAL:when=2", later, "",
         "Invalid argument", "7 rest"},
        {"a_later_peek_not_supported", Stream::socket, "recvfrom:error=EOPNOTSUPP:when=3", later,
         "", "Operation not supported", "7 rest"},
    })),
    ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Faults);

// A take that is not supported, after a peek that worked, is made as a
// plain read of the same bytes, which the run then answers.
class TakeNotSupported : public ::testing::TestWithParam<Fault> {};

TEST_P(TakeNotSupported, IsAPlainReadOfTheSameBytes) { expect_fault(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Failures, TakeNotSupported,
    ::testing::ValuesIn(posix_only<Fault>({
        {"splice_EPERM", Stream::pipe, "splice:error=EPERM:when=1", whole, yes, "", " rest"},
        {"splice_ENOSYS", Stream::pipe, "splice:error=ENOSYS:when=1", whole, yes, "", " rest"},
        {"splice_EINVAL", Stream::pipe, "splice:error=EINVAL:when=1", whole, yes, "", " rest"},
        {"every_splice_EINVAL", Stream::pipe, "splice:error=EINVAL", later, yes, "", " rest"},
    })),
    ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TakeNotSupported);

}  // namespace
}  // namespace siedem
