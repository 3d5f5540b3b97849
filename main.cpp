// siedem: asks for a whole number and tells whether its decimal notation
// contains the digit seven.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>

namespace {

// What formatted input skips before a number: std::isspace in the "C" locale.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct Look {
  bool all_digits;
  bool seven;
};

// Whether [p, end) is all digits and whether it holds a 7, in one pass with
// no early exit, which the compiler turns into vector code. On x86-64 a copy
// for AVX2 is built beside it and chosen at start-up: with it a long number
// is read at about the speed of cat.
#if defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones)
__attribute__((target_clones("avx2", "default")))
#endif
#endif
Look look_at(const char* p, const char* end) {
  // All are digits when the smallest and the largest byte are; a byte is a 7
  // when it xor '7' is 0.
  unsigned char low = 0xff, high = 0, seven = 0xff;
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    low = std::min(low, c);
    high = std::max(high, c);
    seven = std::min(seven, static_cast<unsigned char>(c ^ '7'));
  }
  return {low >= '0' && high <= '9', seven == 0};
}

// Reads one number as formatted integer input does (blanks, an optional
// sign, then digits up to the first byte that cannot go on) and tells whether
// any of its digits is a 7. The digits are looked at block by block as they
// arrive, so a number of any length takes the same memory.
bool has_seven(std::istream& in) {
  enum { blanks, digits, done } stage = blanks;
  bool seven = false;
  alignas(4096) static char block[1 << 18];  // aligned as the kernel copies fastest
  while (stage != done) {
    // Only what has arrived: a read that waited to fill the block would, on
    // a terminal, wait for more lines.
    const std::streamsize n = in.readsome(block, sizeof block);
    if (n == 0) {
      // Waits for the next read. Once input has ended it is not asked again,
      // since on a terminal that would wait for another line.
      if (in.peek() == std::char_traits<char>::eof()) break;
      continue;
    }
    const char* p = block;
    const char* const end = block + n;
    if (stage == blanks) {
      p = std::find_if_not(p, end, is_blank);
      if (p == end) continue;
      if (*p == '+' || *p == '-') ++p;
      stage = digits;
    }
    Look look = look_at(p, end);
    if (!look.all_digits) {  // the number ends in this block
      look = look_at(p, std::find_if_not(p, end, is_digit));
      stage = done;
    }
    seven = seven || look.seven;
  }
  return seven;
}

// The streams keep no reason for a failure; errno still holds the one that
// the failed read or write left.
int fail(const char* what) {
  char line[256];  // one write, so that the line stays whole
  std::snprintf(line, sizeof line, "siedem: %s: %s\n", what, std::strerror(errno));
  std::cerr << line;
  return 1;
}

}  // namespace

int main() {
  // Running out of memory, in practice only while the streams set up their
  // buffers, is reported like any other failure instead of ending in an abort.
  std::set_new_handler([] {
    std::fputs("siedem: cannot start: out of memory\n", stderr);
    std::_Exit(1);
  });

  // Gives std::cin a buffer of its own, so that readsome can take whatever
  // has arrived in one go.
  std::ios::sync_with_stdio(false);

  if (!(std::cout << "Wpisz dowolna liczbe: " << std::flush))
    return fail("cannot write standard output");

  // The streams catch what the stream buffer throws on a read error and set
  // badbit; the end of input is not an error.
  const bool seven = has_seven(std::cin);
  if (std::cin.bad()) return fail("cannot read standard input");

  if (!(std::cout << (seven ? "Jest siedem." : "Nie ma siedem.") << std::flush))
    return fail("cannot write standard output");
  return 0;
}
