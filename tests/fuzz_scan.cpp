// SPDX-License-Identifier: MIT
//
// A libFuzzer target: the number followed through any input, cut into two
// pieces at every place and into three at places the input itself picks,
// against the model. A difference aborts, which libFuzzer reports with the
// input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "in_pieces.h"
#include "model.h"

namespace {

using namespace siedem;

void check(const std::string& input, const std::vector<std::size_t>& cuts) {
  bool want_seven = false, seven = false;
  const std::size_t want = model_number_end(input, 0, want_seven);
  if (scanned_end(input, cuts, seven) != want || seven != want_seven) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (std::size_t i = 0; i <= size; ++i) check(input, {i});
  if (size >= 2) {
    const std::size_t i = data[0] % (size + 1), j = data[1] % (size + 1);
    check(input, {std::min(i, j), std::max(i, j)});
  }
  return 0;
}
