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
// no early exit, which the compiler turns into vector code. On x86-64 with
// glibc a copy for AVX2 is built beside it and chosen at start-up by an ELF
// ifunc, which glibc's loader resolves and MinGW and musl lack: with it a
// long number is read at about the speed of cat.
#if defined(__x86_64__) && defined(__ELF__) && defined(__GLIBC__) && defined(__has_attribute)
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

// The number as formatted integer input reads it: blanks, an optional sign,
// then digits up to the first character that cannot go on.
struct Number {
  enum { blanks, digits, done } stage = blanks;
  bool seven = false;
};

// Takes the next piece of input, [p, end), into the number; returns where
// the number ended in it, or end if the number may go on.
const char* take(Number& number, const char* p, const char* end) {
  if (number.stage == Number::blanks) {
    p = std::find_if_not(p, end, is_blank);
    if (p == end) return end;
    if (*p == '+' || *p == '-') ++p;
    number.stage = Number::digits;
  }
  // Long runs of digits are looked at in one vector pass; short pieces and
  // the one where the number ends, a character at a time.
  const Look look = end - p >= 64 ? look_at(p, end) : Look{false, false};
  if (look.all_digits) {
    number.seven = number.seven || look.seven;
    return end;
  }
  const char* const stop = std::find_if_not(p, end, is_digit);
  number.seven = number.seven || std::find(p, stop, '7') != stop;
  if (stop != end) number.stage = Number::done;
  return stop;
}

// Reads the number from `in`, which reads standard input, taking no more
// than formatted input would, and leaves the input after it for the next
// reader. False if reading failed.
bool read_number(std::streambuf& in, Number& number) {
  using traits = std::char_traits<char>;
  alignas(4096) static char block[1 << 18];  // aligned as the kernel copies fastest
  constexpr std::streamsize whole = sizeof block;
  // A terminal hands over at most one line a read, and no line this long.
  constexpr std::streamsize line_max = 4096;
  const bool seekable = std::ftell(stdin) >= 0;
  std::streamsize past = 0;  // taken beyond the end of the number
  bool flowing = false;      // the last read was longer than any line
  try {
    // How much the stream is asked for at a time. Where the input can seek,
    // a whole block: a file never makes a read wait, and a seek gives back
    // what was taken past the number. Elsewhere what the stream holds
    // (in_avail), having waited (sgetc) only when it held nothing, so that a
    // take never reaches past one read and thus past the line that ends the
    // number; or, once a read has been longer than any line, all that the
    // stream says is waiting.
    while (number.stage != Number::done) {
      std::streamsize want = seekable ? whole : flowing ? in.in_avail() : 0;
      if (want <= 0) {
        if (traits::eq_int_type(in.sgetc(), traits::eof())) break;
        want = std::max<std::streamsize>(in.in_avail(), 1);
      }
      want = std::min(want, whole);
      const std::streamsize got = in.sgetn(block, want);
      past = block + got - take(number, block, block + got);
      if (got < want) break;  // the input ended
      flowing = got > line_max;
    }
    if (seekable) {
      // Seeking to where the stream says it is also drops what it holds.
      const std::streampos end = in.pubseekoff(-past, std::ios::cur, std::ios::in);
      if (end != std::streampos(-1))
        in.pubseekpos(end, std::ios::in);
      else  // a stream that cannot seek reads through C's stdin, which can
        std::fseek(stdin, static_cast<long>(-past), SEEK_CUR);
    }
  } catch (...) {  // how a stream buffer reports a read error
    return false;
  }
  return !std::ferror(stdin);  // and how one that reads through C's stdin does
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
    std::fputs("siedem: out of memory\n", stderr);
    std::_Exit(1);
  });

  // Gives std::cin a buffer of its own, which it fills a read at a time.
  std::ios::sync_with_stdio(false);

  if (!(std::cout << "Wpisz dowolna liczbe: " << std::flush))
    return fail("cannot write standard output");

  Number number;
  if (!read_number(*std::cin.rdbuf(), number)) return fail("cannot read standard input");

  if (!(std::cout << (number.seven ? "Jest siedem." : "Nie ma siedem.") << std::flush))
    return fail("cannot write standard output");
  return 0;
}
