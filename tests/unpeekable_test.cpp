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

// What a cause needs of the machine.
enum class Needs { nothing, strace };

// Why a pipe cannot be peeked into. Columns: the name; what to do in the
// child, made in the test itself; what it needs.
struct Cause {
  std::string name;
  std::function<std::function<void()>()> in_child;
  Needs needs;
};

const std::vector<Cause>& causes() {
  static const std::vector<Cause> all = {
      {"no_spare_descriptor", [] { return leave_no_spare_descriptor; }, Needs::nothing},
      {"tee_not_supported",
       [] { return [] { exec_under_strace("tee,splice", {"tee,splice:error=ENOSYS"}); }; },
       Needs::strace},
      // Its size not told, as on macOS and FreeBSD: a FIFO known by fstat.
      {"only_a_FIFO",
       [] {
         const std::string inject =
             injection(first_after("fcntl", "fcntl(0, F_GETPIPE_SZ"), "error=EINVAL",
                       [](const std::function<void()>& traced) { return run("17 rest", traced); });
         if (inject.empty()) return std::function<void()>{};
         return std::function<void()>{[inject] { exec_under_strace("fcntl", {inject}); }};
       },
       Needs::strace},
  };
  return all;
}

struct UnpeekableRow {
  SharedRow shared;
  std::size_t cause;
  std::string name;
};

// A Windows build can peek into no Unix pipe, so it is given each pipe
// once, with no cause.
std::vector<UnpeekableRow> unpeekable_rows() {
  std::vector<UnpeekableRow> rows;
  for (std::size_t cause = 0; cause < (windows ? 1 : causes().size()); ++cause)
    for (const SharedRow& r : through(stream_inputs(), {{Stream::pipe, Writing::filled_first},
                                                        {Stream::pipe, Writing::in_pieces}}))
      rows.push_back({r, cause, (windows ? "any" : causes()[cause].name) + "_" + r.name});
  return rows;
}

// Where a pipe cannot be peeked into, a run reads it a byte at a time while
// its number is short, and so takes the number and the byte that ends it;
// past a long number it takes at most as much again.
class UnpeekablePipe : public ::testing::TestWithParam<UnpeekableRow> {};

TEST_P(UnpeekablePipe, RunsTakeTheByteAfterEachNumber) {
  const Cause& cause = causes()[GetParam().cause];
  SKIP_IF(cause.needs == Needs::strace && !have_strace(), "needs strace, to make the calls fail");
  const SharedRow& row = GetParam().shared;
  const std::function<void()> in_child = windows ? std::function<void()>{} : cause.in_child();
  ASSERT_TRUE(windows || in_child) << "the run that counts the calls before the failing one failed";
  expect_runs_sharing_a_stream(row, taking_the_byte_after(*row.shared), in_child);
}

INSTANTIATE_TEST_SUITE_P(Unpeekable, UnpeekablePipe, ::testing::ValuesIn(unpeekable_rows()),
                         ByName());

// Where SO_PEEK_OFF is on, a peek begins where the last one ended, not at
// the head, so the socket is read as one that cannot be peeked into.
class UnpeekableSocket : public ::testing::TestWithParam<SharedRow> {};

TEST_P(UnpeekableSocket, RunsTakeTheByteAfterEachNumber) {
  expect_runs_sharing_a_stream(GetParam(), taking_the_byte_after(*GetParam().shared));
}

INSTANTIATE_TEST_SUITE_P(Unpeekable, UnpeekableSocket,
                         ::testing::ValuesIn(posix_only(
                             through(stream_inputs(),
                                     {{Stream::socket_with_peek_offset, Writing::filled_first},
                                      {Stream::socket_with_peek_offset, Writing::in_pieces}}))),
                         ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(UnpeekableSocket);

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
        {"a_short_number", with_rest({"12 "}), no},
        {"a_line_end_after_it", with_rest({"7\n"}), yes},
        {"a_byte_a_piece", with_rest({"1", "2", "3", "4", "5", "6", "7", "8", " "}), yes},
        {"the_end_in_a_piece_of_its_own", with_rest({"1", " "}), no},
        {"pieces_past_4_KiB", with_rest({" ", "\n", "-", "1", std::string(5000, '2'), " "}), no},
        {"past_8_KiB", with_rest({std::string(10000, '9') + "7 "}), yes},
        {"blanks_past_a_block", with_rest({std::string(300000, ' ') + "17 "}), yes},
    };
    for (const int length : {4096, 3 * 4096, 7 * 4096, 15 * 4096})
      all.push_back({std::to_string(length) + "_bytes",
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
      << "what is left is not the end of the input";
  return taken;
}

class NothingGivenBack : public ::testing::TestWithParam<const Answer*> {};

TEST_P(NothingGivenBack, ARunTakesNoMoreThanItsNumberUsed) {
  const Answer& row = *GetParam();
  const std::string input = joined(row.pieces);
  SCOPED_TRACE("input " + escaped(input));
  bool seven = false;
  const std::size_t used = model_number_end(input, 0, seven);
  int ends[2];
  ASSERT_TRUE(open_stream(Stream::pipe, ends));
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
  expect_answer(r, row.answer);
  const std::string left = read_to_end(ends[0]);
  if (writer.joinable()) writer.join();
  close(ends[0]);
  const std::size_t taken = taken_of(input, left);
  EXPECT_GE(taken, used);
  EXPECT_LE(taken - std::min(taken, used), used < short_number ? 1 : used)
      << "taken past a number of " << used << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Unpeekable, NothingGivenBack, ::testing::ValuesIn(each(bounded_rows())),
                         ByName());

// A byte stream is read a byte at a time while its number is shorter than
// short_number, and past that in reads as long as the number: a number of
// exactly that length takes what follows it in its next read, one a byte
// shorter only the byte that ends it. A socket with a peek offset.
struct Boundary {
  std::string name;
  std::size_t length;  // the number's digits
  std::string left;
};

class ReadsGrow : public ::testing::TestWithParam<Boundary> {};

TEST_P(ReadsGrow, OnceTheNumberIsNoLongerShort) {
  const Boundary& row = GetParam();
  int ends[2];
  ASSERT_TRUE(open_stream(Stream::socket_with_peek_offset, ends));
  ASSERT_TRUE(fill(ends[1], std::string(row.length, '1') + " 7 rest"));
  close(ends[1]);
  expect_answer(run_on(ends[0]), no);
  EXPECT_EQ(read_to_end(ends[0]), row.left);
  close(ends[0]);
}

INSTANTIATE_TEST_SUITE_P(Unpeekable, ReadsGrow,
                         ::testing::ValuesIn(posix_only<Boundary>({
                             {"a_byte_short", short_number - 1, "7 rest"},
                             {"as_long_as_short_number", short_number, ""},
                         })),
                         ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ReadsGrow);

// Input of no kind the program knows, such as a device, is read as a plain
// formatted read reads: 4 KiB at a time while the number is short, and past
// that no more than the number has used. Here a file that cannot seek, as
// strace makes lseek fail; what the run took is where the file now stands.
class PlainRead : public ::testing::TestWithParam<Answer> {};

TEST_P(PlainRead, TakesAtMost4KiBPastAShortNumber) {
  SKIP_IF(!have_strace(), "needs strace, to make lseek fail");
  const Answer& row = GetParam();
  const std::string input = joined(row.pieces);
  SCOPED_TRACE("input " + escaped(input));
  bool seven = false;
  const std::size_t used = model_number_end(input, 0, seven);
  std::string name;
  const int file = scratch_file(name);
  ASSERT_GE(file, 0);
  std::remove(name.c_str());
  ASSERT_EQ(write(file, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ASSERT_EQ(lseek(file, 0, SEEK_SET), 0);
  const Result r = run_on(file, [] { exec_under_strace("lseek", {"lseek:error=ESPIPE"}); });
  expect_answer(r, row.answer);
  const auto taken = static_cast<std::size_t>(lseek(file, 0, SEEK_CUR));
  close(file);
  EXPECT_GE(taken, used);
  if (used < short_number) {
    EXPECT_EQ(taken, std::min(plain_read_size, input.size())) << "one plain read";
  } else {
    EXPECT_LE(taken - used, used) << "taken past a number of " << used << " bytes";
  }
}

// strace on the program itself, which a Windows build lacks.
INSTANTIATE_TEST_SUITE_P(
    Unpeekable, PlainRead,
    ::testing::ValuesIn(posix_only<Answer>({
        {"a_short_number", {"12 7 " + std::string(20000, 'x')}, no},
        {"a_number_across_the_first_read",
         {std::string(4090, ' ') + "1234567 " + std::string(20000, 'x')},
         yes},
        {"a_number_of_6_KiB", {std::string(6000, '1') + " 7" + std::string(20000, 'x')}, no},
        {"less_than_a_read", {"17"}, yes},
    })),
    ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PlainRead);

// A peek that the input turns out not to support has taken nothing: the
// run reads it as a byte stream instead, and takes the number and the byte
// that ends it. strace makes every tee, or the first recvmsg, fail so.
struct NotSupported {
  const char* call;
  const char* error;
  std::string name;
};

class PeekNotSupported : public ::testing::TestWithParam<NotSupported> {};

TEST_P(PeekNotSupported, TurnsIntoReadsWithNothingTaken) {
  SKIP_IF(!have_strace(), "needs strace, to make the peek fail");
  const NotSupported& row = GetParam();
  const bool tee = std::strcmp(row.call, "tee") == 0;
  const std::string what = std::string("error=") + row.error;
  // Every tee; the first peek at a socket, its later receives being reads.
  const Site site = tee ? every("tee") : first_peek_at_a_socket;
  std::string left;
  const Start start = [&](const std::function<void()>& traced) {
    int ends[2];
    if (!open_stream(tee ? Stream::pipe : Stream::socket, ends) || !fill(ends[1], "17 rest"))
      return Result{};
    close(ends[1]);
    const Result r = run_on(ends[0], traced);
    left = read_to_end(ends[0]);
    close(ends[0]);
    return r;
  };
  const std::string inject = injection(site, what, start);
  ASSERT_NE(inject, "");
  expect_answer(start([&] { exec_under_strace(row.call, {inject}); }), yes);
  EXPECT_EQ(left, "rest");
}

std::vector<NotSupported> not_supported_rows() {
  std::vector<NotSupported> rows;
  for (const char* call : {"tee", "recvmsg"})
    for (const char* error : {"ENOSYS", "EINVAL", "EOPNOTSUPP", "EPERM"})
      rows.push_back({call, error, std::string(call) + "_" + error});
  // What a receive says where the descriptor turns out to be no socket.
  rows.push_back({"recvmsg", "ENOTSOCK", "recvmsg_ENOTSOCK"});
  return posix_only(rows);
}

INSTANTIATE_TEST_SUITE_P(Unpeekable, PeekNotSupported, ::testing::ValuesIn(not_supported_rows()),
                         ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PeekNotSupported);

}  // namespace
}  // namespace siedem
