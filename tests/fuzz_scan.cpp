// SPDX-License-Identifier: MIT
//
// A libFuzzer target: the number followed through any input, cut into two
// pieces and into three at places the input itself picks, against the
// model. A short input is cut into two at every place; a long one, past
// the 64-byte pieces and the block of them that the scan checks, at every
// 61st, a stride prime to 64, so that its checks stay as cheap as a short
// one's. A difference aborts, which libFuzzer reports with the input.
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
  const std::size_t stride = size <= 1024 ? 1 : 61;
  for (std::size_t i = 0; i <= size; i += stride) check(input, {i});
  check(input, {size});
  if (size >= 2) {
    const std::size_t i = data[0] % (size + 1), j = data[1] % (size + 1);
    check(input, {std::min(i, j), std::max(i, j)});
  }
  return 0;
}
