// SPDX-License-Identifier: MIT
//
// Failures: a read or write error is reported, never answered.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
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

// A failed read or write is no answer: one line on standard error, status 1.
TEST(Failures, ReadAndWriteErrorsAreReported) {
  // Columns: what the row shows; what is done to the streams in the child;
  // what reaches standard output's pipe, when it is one; standard error;
  // whether a Windows build passes the row over.
  struct Failure {
    const char* name;
    std::function<void()> in_child;
    std::string out;
    std::string err;
    bool posix_only = true;
  };
  const std::vector<Failure> cases = {
      {"a directory as input", [] { reopen(0, "/", O_RDONLY | O_DIRECTORY); }, prompt,
       "siedem: cannot read standard input: Is a directory\n"},
      {"closed input", [] { close(0); }, prompt,
       "siedem: cannot read standard input: Bad file descriptor\n"},
      {"a full device as output", [] { reopen(1, "/dev/full", O_WRONLY); }, "",
       "siedem: cannot write standard output: No space left on device\n", false},
      {"closed output", [] { close(1); }, "",
       "siedem: cannot write standard output: Bad file descriptor\n"},
  };
  for (const Failure& c : cases) {
    if (windows && c.posix_only) continue;
    const Result r = run("17\n", c.in_child);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
  }
}

// Output that fails part-way, at a file size limit set as a shell's ulimit
// sets it, with SIGXFSZ left to kill: what was written stays, cut short, and
// the failure is reported.
TEST(Failures, AnswerCutShortIsReported) {
  SKIP_IF(windows, "needs POSIX descriptors");
  std::string name;
  const int file = scratch_file(name);
  ASSERT_GE(file, 0);
  for (const std::size_t room : {prompt.size(), prompt.size() + 2}) {
    ASSERT_EQ(ftruncate(file, 0), 0);
    ASSERT_EQ(lseek(file, 0, SEEK_SET), 0);
    const Result r = run("17\n", [&] {
      dup2(file, 1);
      signal(SIGXFSZ, SIG_DFL);
      const rlimit limit = {room, room};
      setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(r.err, "siedem: cannot write standard output: File too large\n") << room;
    EXPECT_EQ(r.status, 1) << room;
    std::string written(64, '\0');
    const ssize_t n = pread(file, written.data(), written.size(), 0);
    written.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    EXPECT_EQ(written, (prompt + yes).substr(0, room)) << "what reached the file";
  }
  close(file);
  std::remove(name.c_str());
}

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
TEST(Failures, AResetConnectionIsAReadError) {
  SKIP_IF(windows, "needs a TCP connection as a POSIX descriptor");
  const std::string reset = "siedem: cannot read standard input: Connection reset by peer\n";
  // Columns: what the client sent before the reset; all the run writes to
  // standard output; to standard error; its exit status.
  struct Row {
    std::string sent;
    std::string out;
    std::string err;
    int status;
  };
  const std::vector<Row> rows = {
      {"", prompt, reset, 1},
      {"1", prompt, reset, 1},
      {"17", prompt, reset, 1},
      {"17\n", prompt + yes, "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("sent " + escaped(row.sent));
    int ends[2];
    ASSERT_TRUE(tcp_connection(ends));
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
}

// A peek or a take that fails for real is a read error on every kind of
// input, and no answer; a failed peek has taken nothing. strace makes the
// first such call fail.
TEST(Failures, APeekOrTakeThatFailsIsAReadError) {
  SKIP_IF(windows, "needs Unix pipes and sockets");
  SKIP_IF(!have_strace(), "needs strace, to make the call fail");
  // Columns: the call that fails; its error; the reason the run gives.
  struct Row {
    const char* call;
    const char* error;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"tee", "EIO", "Input/output error"},
      {"splice", "EIO", "Input/output error"},
      {"recvfrom", "EIO", "Input/output error"},
      {"recvfrom", "ECONNRESET", "Connection reset by peer"},
      {"recvfrom", "ETIMEDOUT", "Connection timed out"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.call) + " failing with " + row.error);
    const bool socket = std::strcmp(row.call, "recvfrom") == 0;
    int ends[2];
    ASSERT_TRUE(stream_pair(socket ? Stream::socket : Stream::pipe, ends));
    ASSERT_TRUE(fill(ends[1], "17 rest"));
    close(ends[1]);
    const Result r = run_on(ends[0], [&] {
      exec_under_strace(row.call, std::string("error=") + row.error + ":when=1");
    });
    EXPECT_EQ(r.out, prompt);
    EXPECT_EQ(r.err, "siedem: cannot read standard input: " + row.reason + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_to_end(ends[0]), "17 rest") << "nothing is taken";
    close(ends[0]);
  }
}

}  // namespace
}  // namespace siedem
