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

// Columns: the stream the input comes on, filled with it before the run;
// what is done to the run's streams in the child; the row's name.
struct ModelRow {
  Stream stream;
  std::function<void()> in_child;
  std::string name;
};

// A run on `stream` filled with `input`; what it gave.
Result run_filled(const ModelRow& row, const std::string& input) {
  int ends[2];
  if (!open_stream(row.stream, ends)) return {};
  const bool filled = fill(ends[1], input);
  close(ends[1]);
  const Result r = filled ? run_on(ends[0], row.in_child) : Result{};
  close(ends[0]);
  return r;
}

class Model : public ::testing::TestWithParam<ModelRow> {};

TEST_P(Model, RandomInputsGiveTheModelsAnswer) {
  std::mt19937 rng(20261216);
  const char* const count = setting("SIEDEM_RANDOM_CASES", "1000");
  char* end = nullptr;
  const long cases = std::strtol(count, &end, 10);
  ASSERT_TRUE(*end == '\0' && cases > 0) << "SIEDEM_RANDOM_CASES is no count of cases: " << count;
  for (long i = 0; i < cases; ++i) {
    const std::string input = random_input(rng);
    const Result r = run_filled(GetParam(), input);
    const std::string want = prompt + (model_has_seven(input) ? yes : no);
    if (r.out != want || r.err != "" || r.status != 0) {
      ADD_FAILURE() << "input " << escaped(input) << "\nwant " << escaped(want)
                    << " status 0\ngot  " << escaped(r.out) << " status " << r.status << ", "
                    << escaped(r.err) << " on standard error";
      break;
    }
  }
}

std::vector<ModelRow> model_rows() {
  std::vector<ModelRow> rows = {{Stream::pipe, {}, "a_pipe"},
                                {Stream::file, {}, "a_file"},
                                {Stream::pipe,
                                 [] {
                                   if (!windows) leave_no_spare_descriptor();
                                 },
                                 "a_pipe_that_cannot_be_peeked_into"}};
  // A Windows build cannot peek into Unix sockets.
  if (!windows) rows.push_back({Stream::socket, {}, "a_socket"});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Model, Model, ::testing::ValuesIn(model_rows()), ByName());

TEST(Model, TensOfMegabytesThroughAPipe) {
  const std::string nines(32 << 20, '9');
  for (const std::string& input : {nines, nines + "7"}) {
    SCOPED_TRACE("32 MiB of nines" + std::string(input.back() == '7' ? " then a 7" : ""));
    expect_answer(run(input), model_has_seven(input) ? yes : no);
  }
}

}  // namespace
}  // namespace siedem
