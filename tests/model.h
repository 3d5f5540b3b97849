// SPDX-License-Identifier: MIT
//
// The model: what a run reads, written here from scratch and kept plain, so
// that the program, its core and the fuzz target are checked against it.
#pragma once

#include <cstddef>
#include <string>

namespace siedem {

// Where the number that `input` holds from `from` on ends, its blanks, sign
// and digits, and whether it has a 7; input.size() if the input ends first.
inline std::size_t model_number_end(const std::string& input, std::size_t from, bool& seven) {
  seven = false;
  std::size_t i = input.find_first_not_of(" \t\n\v\f\r", from);
  if (i == std::string::npos) return input.size();
  if (input[i] == '+' || input[i] == '-') ++i;
  for (; i < input.size() && input[i] >= '0' && input[i] <= '9'; ++i)
    seven = seven || input[i] == '7';
  return i;
}

inline bool model_has_seven(const std::string& input) {
  bool seven = false;
  model_number_end(input, 0, seven);
  return seven;
}

}  // namespace siedem
