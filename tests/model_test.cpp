// SPDX-License-Identifier: MIT
//
// The model: random inputs and tens of megabytes, against the behaviour written from scratch.
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

namespace siedem {
namespace {

// Inputs shaped like numbers and not, from a fixed seed, against the model.
std::string random_input(std::mt19937& rng) {
  auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  auto pick = [&](const std::vector<std::string>& choices) {
    return choices[below(choices.size())];
  };
  std::string input;
  const std::string blanks = " \t\n\v\f\r";
  for (std::size_t n = below(4) == 0 ? below(8) : 0; n > 0; --n)
    input += blanks[below(blanks.size())];
  input += pick({"", "", "", "+", "-", "++", "-+", "+-", "--"});
  const std::size_t lengths[] = {0, 1, 2, 9, 10, 11, 19, 20, 100, 5000};
  const std::size_t length = below(lengths[below(std::size(lengths))] + 1);
  const std::string digits = below(2) == 0 ? "012345689" : "0123456789";
  for (std::size_t i = 0; i < length; ++i) input += digits[below(digits.size())];
  if (length > 0 && below(8) == 0) input[input.size() - 1 - below(length)] = '7';
  input += pick({"", "\n", " 7", " 123\n", "7", "abc", "x7", ",7", ".7", "e7",
                 std::string{'\0', '7'}, std::string{'\x80', '7'}, "\xff", "\r\n", "\t7\n"});
  return input;
}

TEST(Model, RandomInputsGiveTheModelsAnswer) {
  std::mt19937 rng(20261216);
  const long cases = std::strtol(setting("SIEDEM_RANDOM_CASES", "4000"), nullptr, 10);
  for (long i = 0; i < cases; ++i) {
    const std::string input = random_input(rng);
    const Result r = run(input);
    const std::string want = prompt + (model_has_seven(input) ? yes : no);
    if (r.out != want || r.status != 0) {
      ADD_FAILURE() << "input " << escaped(input) << "\nwant " << escaped(want)
                    << " status 0\ngot  " << escaped(r.out) << " status " << r.status;
      break;
    }
  }
}

TEST(Model, TensOfMegabytesThroughAPipe) {
  const std::string nines(32 << 20, '9');
  expect_answers({{nines, no}, {nines + "7", yes}});
}

}  // namespace
}  // namespace siedem
