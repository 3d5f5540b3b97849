// SPDX-License-Identifier: MIT
//
// Inputs that cannot be peeked into: a run takes the byte after its number, and no more than its
// number used.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace siedem {
namespace {

// Where a pipe cannot be peeked into, a run reads it a byte at a time while
// its number is short, and so takes the number and the byte that ends it:
// where tee fails, as on a kernel or in a sandbox without it (made so by
// strace), and where no descriptor is left for the program's own pipe; for
// a Windows build, any Unix pipe.
TEST(Unpeekable, RunsSharingAPipeThatCannotBePeekedIntoTakeTheByteAfterEachNumber) {
  const std::vector<Transport> pipes = {{Stream::pipe, true}, {Stream::pipe, false}};
  if (windows) {
    expect_runs_sharing_a_stream(pipes, taking_the_byte_after);
    return;
  }
  {
    SCOPED_TRACE("no descriptor left for the program's own pipe");
    expect_runs_sharing_a_stream(pipes, taking_the_byte_after, leave_no_spare_descriptor);
  }
  SKIP_IF(!have_strace(), "needs strace, to make tee fail");
  SCOPED_TRACE("tee and splice failing with ENOSYS");
  expect_runs_sharing_a_stream(pipes, taking_the_byte_after,
                               [] { exec_under_strace("tee,splice", "error=ENOSYS"); });
}

// Where SO_PEEK_OFF is on, a peek begins where the last one ended, not at
// the head, so the socket is read as one that cannot be peeked into.
TEST(Unpeekable, RunsSharingASocketWithAPeekOffsetTakeTheByteAfterEachNumber) {
  SKIP_IF(windows, "needs Unix sockets");
  expect_runs_sharing_a_stream(
      {{Stream::socket_with_peek_offset, true}, {Stream::socket_with_peek_offset, false}},
      taking_the_byte_after);
}

// Where nothing can be given back, what a run takes is bounded by the bytes
// its number used, U, its blanks included, however the input arrives: from
// a byte stream that cannot be peeked into, the one byte that ends the
// number while U is under 4 KiB, and past a longer one at most U. Here it
// is a pipe with no descriptor left for the program's own; for a Windows
// build, a Unix pipe. Rows of one piece are in the pipe before the run, as
// are numbers of 4096 * (2^k - 1) bytes, which reads that doubled each time
// would pass; the others come a piece at a time.
TEST(Unpeekable, WhereNothingCanBeGivenBackARunTakesNoMoreThanItsNumberUsed) {
  // Columns: what the row shows; the input, in the pieces it comes in; the
  // answer.
  struct Row {
    std::string name;
    std::vector<std::string> pieces;
    std::string answer;
  };
  const std::string rest(500000, 'x');
  std::vector<Row> rows = {
      {"a short number", {"12 " + rest}, no},
      {"a line end after it", {"7\n" + rest}, yes},
      {"a byte a piece", {"1", "2", "3", "4", "5", "6", "7", "8", " " + rest}, yes},
      {"the end in a piece of its own", {"1", " " + rest}, no},
      {"pieces past 4 KiB", {" ", "\n", "-", "1", std::string(5000, '2'), " " + rest}, no},
      {"past 8 KiB", {std::string(10000, '9') + "7 " + rest}, yes},
      {"blanks past a block", {std::string(300000, ' ') + "17 " + rest}, yes},
  };
  for (const int length : {4096, 3 * 4096, 7 * 4096, 15 * 4096})
    rows.push_back({std::to_string(length) + " bytes",
                    {std::string(static_cast<std::size_t>(length) - 1, '1') + "7 " + rest},
                    yes});
  for (const Row& row : rows) {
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
      writer = std::thread(write_pieces, ends[1], row.pieces);
    }
    SCOPED_TRACE(row.name);
    const Result r = run_on(ends[0], [] {
      if (!windows) leave_no_spare_descriptor();
    });
    expect_answer(r, input, row.answer);
    const std::string left = read_to_end(ends[0]);
    if (writer.joinable()) writer.join();
    close(ends[0]);
    const std::size_t taken = input.size() - std::min(left.size(), input.size());
    EXPECT_TRUE(input.compare(taken, std::string::npos, left) == 0)
        << "what is left is not the end of the input " << escaped(input);
    EXPECT_GE(taken, used) << "input " << escaped(input);
    EXPECT_LE(taken - std::min(taken, used), used < 4096 ? 1 : used)
        << "taken past a number of " << used << " bytes, input " << escaped(input);
  }
}

// A peek that the input turns out not to support has taken nothing: the
// run reads it as a byte stream instead, and takes the number and the byte
// that ends it. strace makes every tee, or the first recvfrom, fail so.
TEST(Unpeekable, APeekNotSupportedTurnsIntoReadsWithNothingTaken) {
  SKIP_IF(windows, "needs Unix pipes and sockets");
  SKIP_IF(!have_strace(), "needs strace, to make the peek fail");
  for (const char* call : {"tee", "recvfrom"}) {
    for (const char* error : {"ENOSYS", "EINVAL", "EOPNOTSUPP", "EPERM"}) {
      SCOPED_TRACE(std::string(call) + " failing with " + error);
      int ends[2];
      ASSERT_TRUE(stream_pair(std::strcmp(call, "tee") == 0 ? Stream::pipe : Stream::socket, ends));
      ASSERT_TRUE(fill(ends[1], "17 rest"));
      close(ends[1]);
      const std::string inject = std::string("error=") + error + (*call == 'r' ? ":when=1" : "");
      expect_answer(run_on(ends[0], [&] { exec_under_strace(call, inject); }), "17 rest", yes);
      EXPECT_EQ(read_to_end(ends[0]), "rest");
      close(ends[0]);
    }
  }
}

}  // namespace
}  // namespace siedem
