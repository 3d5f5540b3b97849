// SPDX-License-Identifier: MIT
//
// The core in-process: the number followed through the pieces that input comes in, against the
// model, at every byte value and every boundary; and what the reads ask for.
#include "core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "in_pieces.h"
#include "model.h"

namespace siedem {
namespace {

// The scan of `input` cut at `cuts` agrees with the model.
::testing::AssertionResult agrees(const std::string& input, const std::vector<std::size_t>& cuts) {
  bool want_seven = false, seven = false;
  const std::size_t want = model_number_end(input, 0, want_seven);
  const std::size_t end = scanned_end(input, cuts, seven);
  if (end == want && seven == want_seven) return ::testing::AssertionSuccess();
  std::string where;
  for (const std::size_t cut : cuts) where += " " + std::to_string(cut);
  return ::testing::AssertionFailure()
         << "input of " << input.size() << " bytes cut at" << where << ": ends at " << end
         << " with seven " << seven << ", the model at " << want << " with seven " << want_seven;
}

// Runs of digits of these lengths, around the 64 bytes from which a piece
// is checked in one vector pass.
const std::size_t run_lengths[] = {1, 62, 63, 64, 65, 66, 127, 128, 129, 200};

// Every byte value, at every place before, inside and after a run of
// digits, with a 7 after it that counts only if the byte is a digit; the
// input whole.
TEST(Core, EveryByteAtEveryPlaceInAndAroundARunOfDigits) {
  for (const std::size_t length : run_lengths) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string input(length, '1');
        input.insert(at, 1, static_cast<char>(byte));
        input += '7';
        ASSERT_TRUE(agrees(input, {})) << "byte " << byte << " at " << at;
        input.back() = '2';  // and with no 7 at all but the byte itself
        ASSERT_TRUE(agrees(input, {})) << "byte " << byte << " at " << at;
      }
    }
  }
}

// The same with the byte replacing a digit, the input cut in two around it.
TEST(Core, EveryByteInARunOfDigitsCutInTwo) {
  for (const std::size_t length :
       {std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{130}}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string input(length, '5');
        input[at] = static_cast<char>(byte);
        input += "7";
        for (const std::size_t cut : {std::size_t{0}, at, at + 1, length - at, length})
          ASSERT_TRUE(agrees(input, {cut})) << "byte " << byte << " at " << at;
      }
    }
  }
}

// Inputs with blanks, signs, digits and what ends them, each cut into two
// and into three pieces at every place, and ended at every place.
std::vector<std::string> shapes() {
  std::vector<std::string> all;
  const std::string blanks[] = {"", " ", "\n\t\v\f\r ", std::string(70, ' ')};
  const std::string signs[] = {"", "+", "-", "+-", "--"};
  const std::string digits[] = {"",
                                "7",
                                "12",
                                "0070",
                                std::string(64, '9'),
                                std::string(63, '1') + "7",
                                std::string(65, '3') + "7" + "1"};
  const std::string after[] = {"", " 7", "x7", ":7", "/7", std::string{'\0', '7'}, "\n"};
  for (const auto& b : blanks)
    for (const auto& s : signs)
      for (const auto& d : digits)
        for (const auto& a : after) all.push_back(b + s + d + a);
  return all;
}

TEST(Core, EverySplitIntoTwoAndThreePieces) {
  for (const std::string& input : shapes()) {
    for (std::size_t i = 0; i <= input.size(); ++i) {
      ASSERT_TRUE(agrees(input, {i}));
      ASSERT_TRUE(agrees(input.substr(0, i), {}));  // the end of input here
      for (std::size_t j = i; j <= input.size() && input.size() <= 80; ++j)
        ASSERT_TRUE(agrees(input, {i, j}));
    }
  }
}

// A piece may end anywhere: one byte at a time gives the same.
TEST(Core, OneByteAtATime) {
  for (const std::string& input : shapes()) {
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < input.size(); ++i) cuts.push_back(i);
    ASSERT_TRUE(agrees(input, cuts));
  }
}

// The vector pass against a plain loop, over every byte value in pieces
// of every length up to 200.
TEST(Core, DigitsInAgreesWithAPlainLoop) {
  for (std::size_t length = 0; length <= 200; ++length) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string piece(length, '0' + static_cast<char>(length % 10));
      if (length > 0)
        piece[(static_cast<std::size_t>(byte) * 7) % length] = static_cast<char>(byte);
      bool all = true, seven = false;
      for (const char c : piece) {
        all = all && c >= '0' && c <= '9';
        seven = seven || c == '7';
      }
      const Digits d = digits_in(piece.data(), piece.data() + piece.size());
      ASSERT_EQ(d.all, all) << "length " << length << ", byte " << byte;
      ASSERT_EQ(d.seven, seven) << "length " << length << ", byte " << byte;
    }
  }
}

// Runs of digits around the 64-byte piece and the block of 64 pieces that
// the vector pass checks first: a byte that is no digit, or a 7, at places
// on either side of each boundary. The run stops at the first whole piece
// that holds the byte, or where the input no longer fills a piece; the scan
// agrees with the model, the input whole and cut at the byte.
TEST(Core, DigitsStopAtThePieceThatHoldsANonDigit) {
  const std::size_t piece = 64, block = 64 * piece;
  for (const std::size_t length : {piece - 1, piece, block - 1, block, block + 1, block + piece,
                                   2 * block - 1, 2 * block + piece + 1}) {
    for (const std::size_t at : {std::size_t{0}, piece - 1, piece, block - piece - 1, block - piece,
                                 block - 1, block, block + piece, length - 1}) {
      if (at >= length) continue;
      for (const char byte : {'x', '/', ':', '\0', '\xff', '7'}) {
        std::string digits(length, '3');
        digits[at] = byte;
        const RunOfDigits run = digits_from(digits.data(), digits.data() + length);
        const std::size_t whole = length / piece * piece;
        const std::size_t stop = byte == '7' ? whole : std::min(at / piece * piece, whole);
        ASSERT_EQ(static_cast<std::size_t>(run.stop - digits.data()), stop)
            << "a run of " << length << " with " << static_cast<int>(byte) << " at " << at;
        ASSERT_EQ(run.seven, byte == '7' && at < whole)
            << "a run of " << length << " with a 7 at " << at;
        ASSERT_TRUE(agrees(digits + " 7", {}));
        ASSERT_TRUE(agrees(digits + " 7", {at}));
      }
    }
  }
}

// What a run on input that cannot be given back takes, when each read
// brings as much as it asks for and the number, U bytes, ends at byte U:
// every read asks for more once the number is longer than what came.
std::size_t taken_by_reads(Input input, std::size_t used) {
  std::size_t so_far = 0;
  while (so_far <= used) so_far += ask(input, so_far);
  return so_far;
}

TEST(Core, AReadAsksForNoMoreThanTheNumberHasUsed) {
  std::vector<std::size_t> lengths;
  for (std::size_t u = 0; u < 9000; ++u) lengths.push_back(u);
  for (std::size_t k = 1; k < 12; ++k) lengths.push_back((std::size_t{4096} << k) - 4096);
  for (const std::size_t u : {std::size_t{1} << 20, std::size_t{3} << 20, std::size_t{1} << 30})
    lengths.push_back(u);
  for (const std::size_t u : lengths) {
    // A byte stream: the byte that ends a short number, and past a longer
    // one at most as much again.
    const std::size_t bytes = taken_by_reads(Input::byte_stream, u);
    if (u < short_number) {
      ASSERT_EQ(bytes, u + 1) << "a number of " << u << " bytes from a byte stream";
    } else {
      ASSERT_LE(bytes - u, u) << "a number of " << u << " bytes from a byte stream";
    }
    // A plain read: one read of 4 KiB past a short number, then as a byte
    // stream.
    const std::size_t plain = taken_by_reads(Input::other, u);
    if (u < short_number) {
      ASSERT_EQ(plain, plain_read_size) << "a number of " << u << " bytes, a plain read";
    } else {
      ASSERT_LE(plain - u, u) << "a number of " << u << " bytes, a plain read";
    }
  }
  // Nothing asks for more than the block holds, and records are read whole.
  for (const std::size_t so_far : {std::size_t{0}, std::size_t{5000}, std::size_t{1} << 30}) {
    EXPECT_EQ(ask(Input::records, so_far), block_size);
    EXPECT_LE(ask(Input::byte_stream, so_far), block_size);
  }
}

// Past 4 KiB a byte stream is no longer read a byte at a time: a long
// number takes, beyond the reads of a short one, a few that grow to a
// block and then one a block.
TEST(Core, ALongNumberTakesFewReads) {
  for (const Input input : {Input::byte_stream, Input::other}) {
    const auto reads_for = [input](std::size_t used) {
      std::size_t reads = 0;
      for (std::size_t so_far = 0; so_far <= used; ++reads) so_far += ask(input, so_far);
      return reads;
    };
    const std::size_t short_one = reads_for(short_number - 1);
    for (const std::size_t u : {std::size_t{1} << 16, std::size_t{1} << 20, std::size_t{1} << 30})
      EXPECT_LE(reads_for(u), short_one + 64 + u / block_size)
          << "reads for a number of " << u << " bytes";
  }
}

// A connection that carries the answers drops what has come up to the
// limit, and no more, however much each read that drops brings of what it
// asks for; a read never asks for more than the block holds.
TEST(Core, DroppingStopsAtTheLimit) {
  for (const std::size_t brought :
       {std::size_t{1}, std::size_t{1000}, std::size_t{4096}, block_size - 1, block_size}) {
    std::size_t dropped = 0, reads = 0;
    for (std::size_t n; (n = drop_ask(dropped)) > 0 && reads <= drop_limit; ++reads) {
      ASSERT_LE(n, block_size);
      dropped += std::min(n, brought);
    }
    EXPECT_EQ(dropped, drop_limit) << "reads that bring " << brought << " bytes";
  }
}

// The drain waits for a silence at most, never past its deadline, and no
// shorter than both allow, whatever the clock says.
TEST(Core, TheDrainWaitsNoLongerThanItsDeadline) {
  constexpr long long until = linger_ms;
  for (const long long now : {-5000LL, 0LL, 1LL, until - linger_silence_ms - 1,
                              until - linger_silence_ms, until - 1, until, until + 1, 2 * until}) {
    const int wait = linger_wait_ms(until, now);
    EXPECT_GE(wait, 0) << "at " << now;
    EXPECT_LE(wait, linger_silence_ms) << "at " << now;
    EXPECT_LE(now + wait, std::max(until, now)) << "at " << now;
    EXPECT_TRUE(wait == linger_silence_ms || now + wait >= until) << "at " << now;
  }
}

}  // namespace
}  // namespace siedem
