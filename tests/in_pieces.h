// SPDX-License-Identifier: MIT
//
// The core's scan fed a piece at a time, as the program's reads feed it:
// for the in-process tests and the fuzz target alike.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core.h"

namespace siedem {

// Where the scan of `input`, cut at `cuts`, each piece scanned where the
// last one stopped, finds the number's end, and whether it has a 7:
// input.size() if it runs to the end.
inline std::size_t scanned_end(const std::string& input, const std::vector<std::size_t>& cuts,
                               bool& seven) {
  Number number;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size() && number.stage != Number::done; ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : input.size();
    const char* const p = input.data() + from;
    const char* const stop = scan(number, p, input.data() + to);
    if (number.stage == Number::done) {
      seven = number.seven;
      return from + static_cast<std::size_t>(stop - p);
    }
    from = to;
  }
  seven = number.seven;
  return input.size();
}

}  // namespace siedem
