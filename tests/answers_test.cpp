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
  ASSERT_EQ(row.answer, model_has_seven(joined(row.pieces)) ? yes : no) << "the row is wrong";
  expect_answer(run(row.pieces), joined(row.pieces), row.answer);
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

INSTANTIATE_TEST_SUITE_P(MainPathsAndEdgeCases, Answers,
                         ::testing::ValuesIn(each(main_paths_and_edge_cases_rows())), ByName());

const std::vector<Answer>& negative_numbers_by_their_digits_rows() {
  static const std::vector<Answer> rows = {whole("-7\n", yes),         whole("-17\n", yes),
                                           whole("-70\n", yes),        whole("-2147483648\n", yes),
                                           whole("-123\n", no),        whole("-0\n", no),
                                           whole("-99999999999\n", no)};
  return rows;
}

INSTANTIATE_TEST_SUITE_P(NegativeNumbersByTheirDigits, Answers,
                         ::testing::ValuesIn(each(negative_numbers_by_their_digits_rows())),
                         ByName());

const std::vector<Answer>& numbers_of_any_length_rows() {
  static const std::vector<Answer> rows = {
      whole("99999999999\n", no), whole("88888888888888\n", no), whole("2147483648\n", yes),
      whole("12345678901234567890\n", yes), whole("-12345678901234567890\n", yes),
      long_input(
          "a million nines", [] { return std::string(1000000, '9') + "\n"; }, no),
      long_input(
          "nines then a 7", [] { return std::string(999999, '9') + "7\n"; }, yes),
      long_input(
          "a 7 then zeros", [] { return "7" + std::string(999999, '0'); }, yes),
      long_input(
          "a million nines then 7", [] { return std::string(1000000, '9') + " 7\n"; }, no),
      // a byte that is no digit after a long run, then a 7
      whole(std::string(100, '1') + ":7", no), whole(std::string(100, '1') + "/7", no),
      long_input(
          "blanks and zeros then 7",
          [] { return std::string(300000, ' ') + "-" + std::string(300000, '0') + "7"; }, yes)};
  return rows;
}

INSTANTIATE_TEST_SUITE_P(NumbersOfAnyLength, Answers,
                         ::testing::ValuesIn(each(numbers_of_any_length_rows())), ByName());

// The number goes on across reads.
const std::vector<Answer>& in_pieces_rows() {
  static const std::vector<Answer> rows = {
      Answer{"digits a piece at a time", {"  ", "\n", " -", "1", "2", "7", "9", " 5\n"}, yes},
      Answer{"a sign alone", {"+", "7"}, yes},
      Answer{"no seven in three pieces", {"12", "3", "4\n"}, no},
      Answer{"a blank starts the next piece", {"12", " 7\n"}, no},
      Answer{"a letter starts the next piece", {"12", "x7"}, no},
      Answer{"a long read then short ones", later([] {
               return std::vector<std::string>{std::string(100000, '9'), "9", "7\n"};
             }),
             yes},
      Answer{"a long read then a blank", later([] {
               return std::vector<std::string>{std::string(100000, '1'), " 7\n"};
             }),
             no}};
  return rows;
}

INSTANTIATE_TEST_SUITE_P(InPieces, Answers, ::testing::ValuesIn(each(in_pieces_rows())), ByName());

// The answer comes as soon as the number has ended, while the input stays
// open.
class WithoutWaitingForTheEnd : public ::testing::TestWithParam<const Answer*> {};

TEST_P(WithoutWaitingForTheEnd, TheAnswerComes) {
  const Answer& row = *GetParam();
  expect_answer(run(row.pieces, {}, /*hold_input=*/true), joined(row.pieces), row.answer);
}

const std::vector<Answer>& without_waiting_rows() {
  static const std::vector<Answer> rows = {
      whole("7 ", yes), whole("12\n", no), whole("+70x", yes),
      long_input(
          "nines", [] { return std::string(300000, '9') + " "; }, no),
      long_input(
          "blanks then 17", [] { return std::string(300000, ' ') + "17\n"; }, yes)};
  return rows;
}

INSTANTIATE_TEST_SUITE_P(WithoutWaiting, WithoutWaitingForTheEnd,
                         ::testing::ValuesIn(each(without_waiting_rows())), ByName());

// The processor time of a run that does not wait, which a sanitizer or a
// runner makes larger.
double cpu_without_waiting() {
  static const double cpu = run("7\n").cpu;
  return cpu;
}

// A non-blocking standard input, as some programs leave a shared pipe or
// socket, with the number still to come: the program waits for it, and
// while it waits it uses no processor time to speak of. The first piece is
// empty, so that the program finds nothing at its first read.
struct NonBlocking {
  Answer row;
  Stream stream;
  std::string name;
};

class NonBlockingInput : public ::testing::TestWithParam<NonBlocking> {};

TEST_P(NonBlockingInput, IsWaitedForWithoutBurningTheProcessor) {
  SKIP_IF(windows, "needs POSIX descriptors");
  const Answer& row = GetParam().row;
  int ends[2];
  ASSERT_TRUE(stream_pair(GetParam().stream, ends));
  constexpr auto pause = std::chrono::milliseconds(300);
  std::thread writer(write_pieces, ends[1], row.pieces, pause);
  const Result r = run_on(ends[0], [] { fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK); });
  writer.join();
  close(ends[0]);
  expect_answer(r, joined(row.pieces), row.answer);
  const double waited = 0.3 * static_cast<double>(row.pieces.size() - 1);
  EXPECT_LT(r.cpu - cpu_without_waiting(), 0.25 * waited)
      << "seconds of processor time in " << waited << " s of waiting";
}

std::vector<NonBlocking> non_blocking_rows() {
  const std::vector<Answer> rows = {
      {"a number after a wait", {"", "7\n"}, yes},
      {"digits apart", {"", "1", "7\n"}, yes},
      {"blanks sign and digits apart", {"", " \n", "-", "12", " 7\n"}, no},
  };
  std::vector<NonBlocking> all;
  for (const Stream stream : {Stream::pipe, Stream::socket})
    for (const Answer& row : rows)
      all.push_back({row, stream, describe({stream, false}) + ": " + row.name});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Answers, NonBlockingInput, ::testing::ValuesIn(non_blocking_rows()),
                         ByName());

TEST(Answers, ArgumentsAreIgnored) {
  // The hook starts siedem itself, with arguments.
  const Result r = run("17\n", [] { exec_program({"-h", "123"}); });
  EXPECT_EQ(r.out, prompt + yes);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// A non-blocking standard output into a pipe that is full until its reader
// drains it: the program waits for room, and everything arrives.
TEST(Answers, NonBlockingOutputWaitsForRoomInAFullPipe) {
  SKIP_IF(windows, "needs POSIX descriptors");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
  std::string filler;
  const std::string chunk(4096, 'x');
  for (ssize_t n; (n = write(out[1], chunk.data(), chunk.size())) > 0;)
    filler.append(chunk, 0, static_cast<std::size_t>(n));
  ASSERT_TRUE(errno == EAGAIN && !filler.empty()) << "the pipe did not fill";

  std::string drained;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    char buffer[1 << 16];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
      drained.append(buffer, static_cast<std::size_t>(n));
  });
  const Result r = run("7\n", [&] { dup2(out[1], 1); });
  close(out[1]);  // so that the reader sees the end once the program has gone
  reader.join();
  close(out[0]);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(drained == filler + prompt + yes)
      << "got " << drained.size() << " bytes, ending "
      << escaped(drained.substr(std::min(filler.size(), drained.size())));
  EXPECT_LT(r.cpu - cpu_without_waiting(), 0.25 * 0.3)
      << "seconds of processor time in 0.3 s of a full pipe";
}

// A FIFO opened without waiting for a writer, which none has opened yet,
// has ended, as for any reader: the answer comes at once.
TEST(Answers, AFifoThatNoWriterHasOpenedHasEnded) {
  SKIP_IF(windows, "a Unix FIFO handed to Wine cannot be peeked into");
  std::string folder = ::testing::TempDir() + "siedem-test-XXXXXX";
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  const std::string fifo = folder + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int in = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  std::remove(fifo.c_str());
  std::remove(folder.c_str());
  ASSERT_GE(in, 0);
  ASSERT_EQ(fcntl(in, F_SETFL, 0), 0);
  expect_answer(run_on(in), "a FIFO with no writer", no);
  close(in);
}

}  // namespace
}  // namespace siedem
