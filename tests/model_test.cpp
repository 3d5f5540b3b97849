// SPDX-License-Identifier: MIT
//
// The model: random inputs on every kind of input, and tens of megabytes, against the behaviour
// written from scratch.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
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
  const std::size_t lengths[] = {0, 1, 2, 9, 10, 11, 19, 20, 63, 64, 65, 100, 5000};
  const std::size_t length = below(lengths[below(std::size(lengths))] + 1);
  const std::string digits = below(2) == 0 ? "012345689" : "0123456789";
  for (std::size_t i = 0; i < length; ++i) input += digits[below(digits.size())];
  if (length > 0 && below(8) == 0) input[input.size() - 1 - below(length)] = '7';
  // What follows: among them the bytes on either side of the digits, / and :.
  input += pick({"", "\n", " 7", " 123\n", "7", "abc", "x7", ",7", ".7", "e7", "/7", ":7",
                 std::string{'\0', '7'}, std::string{'\x80', '7'}, "\xff", "\r\n", "\t7\n"});
  return input;
}

// Columns: the kind of input; what makes it, holding `input`, as the run's
// standard input; whether it needs POSIX descriptors.
struct Kind {
  std::string name;
  std::function<Result(const std::string& input)> run;
  bool posix_only;
};

Result through_a_pipe(const std::string& input) { return run(input); }

Result from_a_file(const std::string& input) {
  std::string name;
  const int file = scratch_file(name);
  std::remove(name.c_str());
  if (file < 0 || write(file, input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
      lseek(file, 0, SEEK_SET) != 0)
    return {};
  const Result r = run_on(file);
  close(file);
  return r;
}

Result through_a_socket(const std::string& input) {
  int ends[2];
  if (!stream_pair(Stream::socket, ends) || !fill(ends[1], input)) return {};
  close(ends[1]);
  const Result r = run_on(ends[0]);
  close(ends[0]);
  return r;
}

Result through_a_pipe_that_cannot_be_peeked_into(const std::string& input) {
  return run(input, [] {
    if (!windows) leave_no_spare_descriptor();
  });
}

class Model : public ::testing::TestWithParam<Kind> {};

TEST_P(Model, RandomInputsGiveTheModelsAnswer) {
  SKIP_IF(windows && GetParam().posix_only, "a Windows build cannot peek into Unix sockets");
  std::mt19937 rng(20261216);
  const long cases = std::strtol(setting("SIEDEM_RANDOM_CASES", "1000"), nullptr, 10);
  for (long i = 0; i < cases; ++i) {
    const std::string input = random_input(rng);
    const Result r = GetParam().run(input);
    const std::string want = prompt + (model_has_seven(input) ? yes : no);
    if (r.out != want || r.status != 0) {
      ADD_FAILURE() << "input " << escaped(input) << "\nwant " << escaped(want)
                    << " status 0\ngot  " << escaped(r.out) << " status " << r.status;
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Model, Model,
                         ::testing::Values(Kind{"a pipe", through_a_pipe, false},
                                           Kind{"a file", from_a_file, false},
                                           Kind{"a socket", through_a_socket, true},
                                           Kind{"a pipe that cannot be peeked into",
                                                through_a_pipe_that_cannot_be_peeked_into, false}),
                         ByName());

TEST(Model, TensOfMegabytesThroughAPipe) {
  const std::string nines(32 << 20, '9');
  for (const std::string& input : {nines, nines + "7"})
    expect_answer(run(input), "32 MiB of nines", model_has_seven(input) ? yes : no);
}

}  // namespace
}  // namespace siedem
