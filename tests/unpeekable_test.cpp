// SPDX-License-Identifier: MIT
//
// Inputs that cannot be peeked into: a run takes the byte after its number, and no more than its
// number used; and input of no kind the program knows, read as a plain read reads it.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace siedem {
namespace {

// Why a pipe cannot be peeked into. Columns: the name; what to do in the
// child, made in the test itself; whether it needs strace.
struct Cause {
  std::string name;
  std::function<std::function<void()>()> in_child;
  bool strace;
};

const std::vector<Cause>& causes() {
  static const std::vector<Cause> all = {
      {"no spare descriptor", [] { return leave_no_spare_descriptor; }, false},
      {"tee not supported", [] { return [] { exec_under_strace("tee,splice", "error=ENOSYS"); }; },
       true},
      // Its size not told, as on macOS and FreeBSD: a FIFO known by fstat. A
      // runner such as qemu makes fcntl calls of its own first.
      {"only a FIFO",
       [] {
         const int before = calls_before("fcntl", "fcntl", "fcntl(0, F_GETPIPE_SZ");
         return [before] {
           exec_under_strace("fcntl", "error=EINVAL:when=" + std::to_string(before + 1));
         };
       },
       true},
  };
  return all;
}

struct UnpeekableRow {
  const Shared* shared;
  Transport transport;
  std::size_t cause;
  std::string name;
};

std::vector<UnpeekableRow> unpeekable_rows() {
  std::vector<UnpeekableRow> rows;
  for (std::size_t cause = 0; cause < causes().size(); ++cause)
    for (const SharedRow& r :
         through(stream_inputs(), {{Stream::pipe, true}, {Stream::pipe, false}}))
      rows.push_back({r.shared, r.transport, cause, causes()[cause].name + ", " + r.name});
  return rows;
}

// Where a pipe cannot be peeked into, a run reads it a byte at a time while
// its number is short, and so takes the number and the byte that ends it;
// past a long number it takes at most as much again. For a Windows build,
// any Unix pipe is so.
class UnpeekablePipe : public ::testing::TestWithParam<UnpeekableRow> {};

TEST_P(UnpeekablePipe, RunsTakeTheByteAfterEachNumber) {
  const Cause& cause = causes()[GetParam().cause];
  SKIP_IF(windows && GetParam().cause != 0, "a Windows build cannot peek into any Unix pipe");
  SKIP_IF(cause.strace && !have_strace(), "needs strace, to make the calls fail");
  expect_runs_sharing_a_stream(GetParam().transport, taking_the_byte_after(*GetParam().shared),
                               windows ? std::function<void()>{} : cause.in_child());
}

INSTANTIATE_TEST_SUITE_P(Unpeekable, UnpeekablePipe, ::testing::ValuesIn(unpeekable_rows()),
                         ByName());

// Where SO_PEEK_OFF is on, a peek begins where the last one ended, not at
// the head, so the socket is read as one that cannot be peeked into.
class UnpeekableSocket : public ::testing::TestWithParam<SharedRow> {};

TEST_P(UnpeekableSocket, RunsTakeTheByteAfterEachNumber) {
  SKIP_IF(windows, "needs Unix sockets");
  expect_runs_sharing_a_stream(GetParam().transport, taking_the_byte_after(*GetParam().shared));
}

INSTANTIATE_TEST_SUITE_P(Unpeekable, UnpeekableSocket,
                         ::testing::ValuesIn(through(stream_inputs(),
                                                     {{Stream::socket_with_peek_offset, true},
                                                      {Stream::socket_with_peek_offset, false}})),
                         ByName());

// Where nothing can be given back, what a run takes is bounded by the bytes
// its number used, U, its blanks included, however the input arrives: from
// a byte stream that cannot be peeked into, the one byte that ends the
// number while U is under 4 KiB, and past a longer one at most U. Here it
// is a pipe with no descriptor left for the program's own; for a Windows
// build, a Unix pipe. Rows of one piece are in the pipe before the run, as
// are numbers of 4096 * (2^k - 1) bytes, which reads that doubled each time
// would pass; the others come a piece at a time.
const std::vector<Answer>& bounded_rows() {
  auto with_rest = [](std::vector<std::string> pieces) {
    return later([pieces]() mutable {
      pieces.back() += std::string(500000, 'x');
      return pieces;
    });
  };
  static const std::vector<Answer> rows = [&] {
    std::vector<Answer> all = {
        {"a short number", with_rest({"12 "}), no},
        {"a line end after it", with_rest({"7\n"}), yes},
        {"a byte a piece", with_rest({"1", "2", "3", "4", "5", "6", "7", "8", " "}), yes},
        {"the end in a piece of its own", with_rest({"1", " "}), no},
        {"pieces past 4 KiB", with_rest({" ", "\n", "-", "1", std::string(5000, '2'), " "}), no},
        {"past 8 KiB", with_rest({std::string(10000, '9') + "7 "}), yes},
        {"blanks past a block", with_rest({std::string(300000, ' ') + "17 "}), yes},
    };
    for (const int length : {4096, 3 * 4096, 7 * 4096, 15 * 4096})
      all.push_back({std::to_string(length) + " bytes",
                     with_rest({std::string(static_cast<std::size_t>(length) - 1, '1') + "7 "}),
                     yes});
    return all;
  }();
  return rows;
}

// What the run took of `input`, given what it left; the check that what is
// left ends the input.
std::size_t taken_of(const std::string& input, const std::string& left) {
  const std::size_t taken = input.size() - std::min(left.size(), input.size());
  EXPECT_TRUE(input.compare(taken, std::string::npos, left) == 0)
      << "what is left is not the end of the input " << escaped(input);
  return taken;
}

class NothingGivenBack : public ::testing::TestWithParam<const Answer*> {};

TEST_P(NothingGivenBack, ARunTakesNoMoreThanItsNumberUsed) {
  const Answer& row = *GetParam();
  const std::string input = joined(row.pieces);
  bool seven = false;
  const std::size_t used = model_number_end(input, 0, seven);
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  std::thread writer;
  if (row.pieces.size() == 1) {
    ASSERT_TRUE(fill(ends[1], input));
    close(ends[1]);
  } else {
    writer = std::thread(write_pieces, ends[1], row.pieces, std::chrono::milliseconds(50));
  }
  const Result r = run_on(ends[0], [] {
    if (!windows) leave_no_spare_descriptor();
  });
  expect_answer(r, input, row.answer);
  const std::string left = read_to_end(ends[0]);
  if (writer.joinable()) writer.join();
  close(ends[0]);
  const std::size_t taken = taken_of(input, left);
  EXPECT_GE(taken, used) << "input " << escaped(input);
  EXPECT_LE(taken - std::min(taken, used), used < 4096 ? 1 : used)
      << "taken past a number of " << used << " bytes, input " << escaped(input);
}

INSTANTIATE_TEST_SUITE_P(Unpeekable, NothingGivenBack, ::testing::ValuesIn(each(bounded_rows())),
                         ByName());

// Input of no kind the program knows, such as a device, is read as a plain
// formatted read reads: 4 KiB at a time while the number is short, and past
// that no more than the number has used. Here a file that cannot seek, as
// strace makes lseek fail; what the run took is where the file now stands.
class PlainRead : public ::testing::TestWithParam<Answer> {};

TEST_P(PlainRead, TakesAtMost4KiBPastAShortNumber) {
  SKIP_IF(windows, "needs strace on the program itself");
  SKIP_IF(!have_strace(), "needs strace, to make lseek fail");
  const Answer& row = GetParam();
  const std::string input = joined(row.pieces);
  bool seven = false;
  const std::size_t used = model_number_end(input, 0, seven);
  std::string name;
  const int file = scratch_file(name);
  ASSERT_GE(file, 0);
  std::remove(name.c_str());
  ASSERT_EQ(write(file, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ASSERT_EQ(lseek(file, 0, SEEK_SET), 0);
  const Result r = run_on(file, [] { exec_under_strace("lseek", "error=ESPIPE"); });
  expect_answer(r, input, row.answer);
  const auto taken = static_cast<std::size_t>(lseek(file, 0, SEEK_CUR));
  close(file);
  EXPECT_GE(taken, used);
  if (used < 4096) {
    EXPECT_EQ(taken, std::min<std::size_t>(4096, input.size())) << "one plain read";
  } else {
    EXPECT_LE(taken - used, used) << "taken past a number of " << used << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Unpeekable, PlainRead,
    ::testing::Values(
        Answer{"a short number", {"12 7 " + std::string(20000, 'x')}, no},
        Answer{"a number across the first read",
               {std::string(4090, ' ') + "1234567 " + std::string(20000, 'x')},
               yes},
        Answer{"a number of 6 KiB", {std::string(6000, '1') + " 7" + std::string(20000, 'x')}, no},
        Answer{"less than a read", {"17"}, yes}),
    ByName());

// A peek that the input turns out not to support has taken nothing: the
// run reads it as a byte stream instead, and takes the number and the byte
// that ends it. strace makes every tee, or the first recvfrom, fail so.
struct NotSupported {
  const char* call;
  const char* error;
  std::string name;
};

class PeekNotSupported : public ::testing::TestWithParam<NotSupported> {};

TEST_P(PeekNotSupported, TurnsIntoReadsWithNothingTaken) {
  SKIP_IF(windows, "needs Unix pipes and sockets");
  SKIP_IF(!have_strace(), "needs strace, to make the peek fail");
  const NotSupported& row = GetParam();
  const bool tee = std::strcmp(row.call, "tee") == 0;
  int ends[2];
  ASSERT_TRUE(stream_pair(tee ? Stream::pipe : Stream::socket, ends));
  ASSERT_TRUE(fill(ends[1], "17 rest"));
  close(ends[1]);
  const std::string inject = std::string("error=") + row.error + (tee ? "" : ":when=1");
  expect_answer(run_on(ends[0], [&] { exec_under_strace(row.call, inject); }), "17 rest", yes);
  EXPECT_EQ(read_to_end(ends[0]), "rest");
  close(ends[0]);
}

std::vector<NotSupported> not_supported_rows() {
  std::vector<NotSupported> rows;
  for (const char* call : {"tee", "recvfrom"})
    for (const char* error : {"ENOSYS", "EINVAL", "EOPNOTSUPP", "EPERM"})
      rows.push_back({call, error, std::string(call) + " " + error});
  // What a receive says where the descriptor turns out to be no socket.
  rows.push_back({"recvfrom", "ENOTSOCK", "recvfrom ENOTSOCK"});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Unpeekable, PeekNotSupported, ::testing::ValuesIn(not_supported_rows()),
                         ByName());

}  // namespace
}  // namespace siedem
