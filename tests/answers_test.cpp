// SPDX-License-Identifier: MIT
//
// Answers: the dialogue and the number, whole or in pieces, on blocking and non-blocking streams.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace siedem {
namespace {

// A row whose name is its input, in one piece.
Answer whole(const std::string& input, const std::string& answer) {
  return {input, {input}, answer};
}

// A long input, made when the row runs, and its name.
template <class Make>
Answer long_input(const std::string& name, Make make, const std::string& answer) {
  return {name, later([make] { return std::vector<std::string>{make()}; }), answer};
}

// The input, written a piece at a time, and then closed.
class Answers : public ::testing::TestWithParam<const Answer*> {};

TEST_P(Answers, AreTheModelsAndComeWithStatus0) {
  const Answer& row = *GetParam();
  SCOPED_TRACE("input " + escaped(joined(row.pieces)));
  ASSERT_EQ(row.answer, model_has_seven(joined(row.pieces)) ? yes : no) << "the row is wrong";
  expect_answer(run(row.pieces), row.answer);
}

const std::vector<Answer>& main_paths_and_edge_cases_rows() {
  static const std::vector<Answer> rows = {
      whole("7\n", yes), whole("172\n", yes), whole("70\n", yes), whole("777\n", yes),
      whole("123\n", no), whole("0\n", no), whole("+27\n", yes), whole("007\n", yes),
      // blanks of every kind are skipped
      whole("\n\n   \t17\n", yes), whole("\v\f\r7", yes), whole("abc\n", no), whole("abc7\n", no),
      whole("7abc\n", yes), whole("12 7\n", no),  // only the first number
      whole("1,7\n", no), whole("0x17\n", no), whole("7.9\n", yes), whole("", no),
      whole("   \n", no), whole("7", yes),  // the input ends at the number
      whole("+\n", no), whole("-\n", no), whole("+-7\n", no), whole("- 7\n", no),
      whole(std::string{'\0', '7'}, no), whole(std::string{'1', '\0', '7'}, no),
      whole("\xef\xbc\x97\n", no),  // a fullwidth seven
      whole("2147483647\n", yes)};
  return rows;
}

INSTANTIATE_TEST_SUITE_P(AnswersMainPathsAndEdgeCases, Answers,
                         ::testing::ValuesIn(each(main_paths_and_edge_cases_rows())), ByName());

const std::vector<Answer>& negative_numbers_by_their_digits_rows() {
  static const std::vector<Answer> rows = {whole("-7\n", yes),         whole("-17\n", yes),
                                           whole("-70\n", yes),        whole("-2147483648\n", yes),
                                           whole("-123\n", no),        whole("-0\n", no),
                                           whole("-99999999999\n", no)};
  return rows;
}

INSTANTIATE_TEST_SUITE_P(AnswersNegativeNumbersByTheirDigits, Answers,
                         ::testing::ValuesIn(each(negative_numbers_by_their_digits_rows())),
                         ByName());

const std::vector<Answer>& numbers_of_any_length_rows() {
  static const std::vector<Answer> rows = {
      whole("99999999999\n", no), whole("88888888888888\n", no), whole("2147483648\n", yes),
      whole("12345678901234567890\n", yes), whole("-12345678901234567890\n", yes),
      long_input(
          "a_million_nines", [] { return std::string(1000000, '9') + "\n"; }, no),
      long_input(
          "nines_then_a_7", [] { return std::string(999999, '9') + "7\n"; }, yes),
      long_input(
          "a_7_then_zeros", [] { return "7" + std::string(999999, '0'); }, yes),
      long_input(
          "a_million_nines_then_7", [] { return std::string(1000000, '9') + " 7\n"; }, no),
      // a byte that is no digit after a long run, then a 7
      whole(std::string(100, '1') + ":7", no), whole(std::string(100, '1') + "/7", no),
      long_input(
          "blanks_and_zeros_then_7",
          [] { return std::string(300000, ' ') + "-" + std::string(300000, '0') + "7"; }, yes)};
  return rows;
}

INSTANTIATE_TEST_SUITE_P(AnswersNumbersOfAnyLength, Answers,
                         ::testing::ValuesIn(each(numbers_of_any_length_rows())), ByName());

// The number goes on across reads.
const std::vector<Answer>& in_pieces_rows() {
  static const std::vector<Answer> rows = {
      Answer{"digits_a_piece_at_a_time", {"  ", "\n", " -", "1", "2", "7", "9", " 5\n"}, yes},
      Answer{"a_sign_alone", {"+", "7"}, yes},
      Answer{"no_seven_in_three_pieces", {"12", "3", "4\n"}, no},
      Answer{"a_blank_starts_the_next_piece", {"12", " 7\n"}, no},
      Answer{"a_letter_starts_the_next_piece", {"12", "x7"}, no},
      Answer{"a_long_read_then_short_ones", later([] {
               return std::vector<std::string>{std::string(100000, '9'), "9", "7\n"};
             }),
             yes},
      Answer{"a_long_read_then_a_blank", later([] {
               return std::vector<std::string>{std::string(100000, '1'), " 7\n"};
             }),
             no}};
  return rows;
}

INSTANTIATE_TEST_SUITE_P(AnswersInPieces, Answers, ::testing::ValuesIn(each(in_pieces_rows())),
                         ByName());

// The answer comes as soon as the number has ended, while the input stays
// open.
class WithoutWaitingForTheEnd : public ::testing::TestWithParam<const Answer*> {};

TEST_P(WithoutWaitingForTheEnd, TheAnswerComes) {
  const Answer& row = *GetParam();
  SCOPED_TRACE("input " + escaped(joined(row.pieces)));
  expect_answer(run(row.pieces, {}, /*hold_input=*/true), row.answer);
}

const std::vector<Answer>& without_waiting_rows() {
  static const std::vector<Answer> rows = {
      whole("7 ", yes), whole("12\n", no), whole("+70x", yes),
      long_input(
          "nines", [] { return std::string(300000, '9') + " "; }, no),
      long_input(
          "blanks_then_17", [] { return std::string(300000, ' ') + "17\n"; }, yes)};
  return rows;
}

INSTANTIATE_TEST_SUITE_P(AnswersWithoutWaiting, WithoutWaitingForTheEnd,
                         ::testing::ValuesIn(each(without_waiting_rows())), ByName());

// At most this many calls on the standard streams for each wait, and for
// the rest of a run: one that waits makes a few, one that spins makes
// them by the hundred at the least, however busy the machine.
constexpr int calls_a_wait = 25;

// A non-blocking standard input, as some programs leave a shared pipe or
// socket, with the number still to come: the program waits for it, and
// does not spin while it waits. The first piece is empty, so that the
// program finds nothing at its first read.
// Whether the run peeks, or, every tee refused, reads the pipe as a byte
// stream.
enum class Peeking { peeks, every_tee_refused };

struct NonBlocking {
  Answer row;
  Stream stream;
  std::string name;
  Peeking peeking = Peeking::peeks;
};

class NonBlockingInput : public ::testing::TestWithParam<NonBlocking> {};

TEST_P(NonBlockingInput, IsWaitedForWithoutSpinning) {
  SKIP_IF(!have_strace(), "needs strace, to count the calls a run makes");
  const Answer& row = GetParam().row;
  SCOPED_TRACE("input " + escaped(joined(row.pieces)));
  int ends[2];
  ASSERT_TRUE(open_stream(GetParam().stream, ends));
  Result r;
  const int calls = count_calls(
      r,
      [&](const std::function<void()>& traced) {
        return run_non_blocking(ends, row.pieces, traced);
      },
      GetParam().peeking == Peeking::peeks ? std::vector<std::string>{}
                                           : std::vector<std::string>{"tee:error=ENOSYS"});
  close(ends[0]);
  expect_answer(r, row.answer);
  const int waits = static_cast<int>(row.pieces.size()) - 1;
  EXPECT_GE(calls, 0) << "strace's log could not be read";
  EXPECT_LT(calls, calls_a_wait * (waits + 1))
      << "calls on the standard streams in " << waits << " waits of 0.3 s";
}

std::vector<NonBlocking> non_blocking_rows() {
  const std::vector<Answer> rows = {
      {"a_number_after_a_wait", {"", "7\n"}, yes},
      {"digits_apart", {"", "1", "7\n"}, yes},
      {"blanks_sign_and_digits_apart", {"", " \n", "-", "12", " 7\n"}, no},
      // The end, once the run has begun to wait, ends the wait.
      {"the_end_after_a_wait", {"", ""}, no},
  };
  std::vector<NonBlocking> all;
  for (const Stream stream : {Stream::pipe, Stream::socket})
    for (const Answer& row : rows) all.push_back({row, stream, name_of(stream) + "_" + row.name});
  for (const Answer& row : rows)
    all.push_back(
        {row, Stream::pipe, "pipe_not_peeked_into_" + row.name, Peeking::every_tee_refused});
  return posix_only(all);
}

INSTANTIATE_TEST_SUITE_P(Answers, NonBlockingInput, ::testing::ValuesIn(non_blocking_rows()),
                         ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(NonBlockingInput);

TEST(Answers, ArgumentsAreIgnored) {
  // The hook starts siedem itself, with arguments.
  const Result r = run("17\n", [] { exec_program({"-h", "123"}); });
  EXPECT_EQ(r.out, prompt + yes);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// A non-blocking standard output into a pipe that is full until its reader
// drains it: the program waits for room, without spinning, and everything
// arrives.
TEST(Answers, NonBlockingOutputWaitsForRoomInAFullPipe) {
  SKIP_IF(windows, not_for_windows);
  SKIP_IF(!have_strace(), "needs strace, to count the calls a run makes");
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
  std::string filler;
  const std::string chunk(4096, 'x');
  for (ssize_t n; (n = write(out[1], chunk.data(), chunk.size())) > 0;)
    filler.append(chunk, 0, static_cast<std::size_t>(n));
  ASSERT_TRUE(errno == EAGAIN && !filler.empty()) << "the pipe did not fill";

  std::string drained;
  // Long enough that even a slow start-up under strace finds the pipe full.
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    char buffer[1 << 16];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
      drained.append(buffer, static_cast<std::size_t>(n));
  });
  Result r;
  const int calls = count_calls(r, [&](const std::function<void()>& traced) {
    return run("7\n", [&] {
      dup2(out[1], 1);
      traced();
    });
  });
  close(out[1]);  // so that the reader sees the end once the program has gone
  reader.join();
  close(out[0]);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(drained == filler + prompt + yes)
      << "got " << drained.size() << " bytes, ending "
      << escaped(drained.substr(std::min(filler.size(), drained.size())));
  EXPECT_GE(calls, 0) << "strace's log could not be read";
  EXPECT_LT(calls, 2 * calls_a_wait) << "calls on the standard streams in 2 s of a full pipe";
}

// A FIFO opened without waiting for a writer, which none has opened yet,
// has ended, as for any reader: the answer comes at once.
TEST(Answers, AFifoThatNoWriterHasOpenedHasEnded) {
  SKIP_IF(windows, not_for_windows);
  int ends[2];
  ASSERT_TRUE(open_fifo(ends, /*writer=*/false));
  expect_answer(run_on(ends[0]), no);
  close(ends[0]);
}

// Devices that seek, as /dev/null and /dev/zero do, are read as files: the
// input ends at once, or its first byte, a NUL, ends the number.
class Devices : public ::testing::TestWithParam<std::string> {};

TEST_P(Devices, AreReadAsFiles) {
  const std::string path = GetParam();
  SCOPED_TRACE("input " + path);
  expect_answer(run(std::vector<std::string>{},
                    [&] {
                      const int opened = open(path.c_str(), O_RDONLY);
                      dup2(opened, 0);
                    }),
                no);
}

INSTANTIATE_TEST_SUITE_P(Answers, Devices,
                         ::testing::ValuesIn(posix_only<std::string>({"/dev/null", "/dev/zero"})),
                         [](const ::testing::TestParamInfo<std::string>& device) {
                           return row_name(device.param.substr(5));
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Devices);

}  // namespace
}  // namespace siedem
