// SPDX-License-Identifier: MIT
//
// Answers: the dialogue and the number, whole or in pieces, on blocking and non-blocking streams.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace siedem {
namespace {

TEST(Answers, MainPathsAndEdgeCases) {
  expect_answers({
      {"7\n", yes},
      {"172\n", yes},
      {"70\n", yes},
      {"777\n", yes},
      {"123\n", no},
      {"0\n", no},
      {"+27\n", yes},
      {"007\n", yes},
      {"\n\n   \t17\n", yes},  // blanks of every kind are skipped
      {"\v\f\r7", yes},
      {"abc\n", no},
      {"abc7\n", no},
      {"7abc\n", yes},
      {"12 7\n", no},  // only the first number is read
      {"1,7\n", no},
      {"0x17\n", no},
      {"7.9\n", yes},
      {"", no},
      {"   \n", no},
      {"7", yes},  // input may end right after the number
      {"+\n", no},
      {"-\n", no},
      {"+-7\n", no},
      {"- 7\n", no},
      {std::string{'\0', '7'}, no},
      {std::string{'1', '\0', '7'}, no},
      {"\xef\xbc\x97\n", no},  // a fullwidth seven is no digit
      {"2147483647\n", yes},
  });
}

TEST(Answers, NegativeNumbersAreJudgedByTheirDigits) {
  expect_answers({
      {"-7\n", yes},
      {"-17\n", yes},
      {"-70\n", yes},
      {"-2147483648\n", yes},
      {"-123\n", no},
      {"-0\n", no},
      {"-99999999999\n", no},
  });
}

TEST(Answers, NumbersOfAnyLengthKeepTheirOwnDigits) {
  expect_answers({
      {"99999999999\n", no},
      {"88888888888888\n", no},
      {"2147483648\n", yes},
      {"12345678901234567890\n", yes},
      {"-12345678901234567890\n", yes},
      {std::string(1000000, '9') + "\n", no},
      {std::string(999999, '9') + "7\n", yes},
      {"7" + std::string(999999, '0'), yes},
      {std::string(1000000, '9') + " 7\n", no},
      {std::string(300000, ' ') + "-" + std::string(300000, '0') + "7", yes},
  });
}

TEST(Answers, ArgumentsAreIgnored) {
  // The hook starts siedem itself, with arguments.
  const Result r = run("17\n", [] { exec_program({"-h", "123"}); });
  EXPECT_EQ(r.out, prompt + yes);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// Input that arrives in pieces: the number goes on across reads.
TEST(Answers, InputArrivingInPieces) {
  expect_answers(
      {
          {{"  ", "\n", " -", "1", "2", "7", "9", " 5\n"}, yes},
          {{"+", "7"}, yes},
          {{"12", "3", "4\n"}, no},
          {{"12", " 7\n"}, no},
          {{"12", "x7"}, no},
          {{std::string(100000, '9'), "9", "7\n"}, yes},  // a long read, then short ones
          {{std::string(100000, '1'), " 7\n"}, no},
      },
      {});
}

// A non-blocking standard input, as some programs leave a shared pipe or
// terminal, with the number still to come: the program waits for it. The
// first piece is empty, so that the program finds nothing at its first read.
TEST(Answers, NonBlockingInputIsWaitedFor) {
  SKIP_IF(windows, "needs POSIX descriptors");
  expect_answers(
      {
          {{"", "7\n"}, yes},
          {{"", "1", "7\n"}, yes},
          {{"", " \n", "-", "12", " 7\n"}, no},
      },
      [] { fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK); });
}

// The answer comes as soon as the number has ended, while the input stays
// open.
TEST(Answers, ComesWithoutWaitingForTheEndOfInput) {
  expect_answers(
      {
          {"7 ", yes},
          {"12\n", no},
          {"+70x", yes},
          {std::string(300000, '9') + " ", no},
          {std::string(300000, ' ') + "17\n", yes},
      },
      /*hold_input=*/true);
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
}

}  // namespace
}  // namespace siedem
