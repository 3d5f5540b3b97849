// siedem: asks for a whole number and tells whether its decimal notation
// contains the digit seven.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace {

// The standard streams through the system's own calls: a C++ stream can
// neither take what one read brings without asking for more, nor say why a
// write failed.
#ifdef _WIN32
void set_up_streams() {
  // Bytes as the file holds them, Ctrl-Z and CR LF included, so that a seek
  // back counts what was read.
  _setmode(0, _O_BINARY);
}
long long read_some(char* p, std::size_t n) { return _read(0, p, static_cast<unsigned>(n)); }
long long write_some(int fd, const char* p, std::size_t n) {
  return _write(fd, p, static_cast<unsigned>(n));
}
void seek_back(long long n) { _lseeki64(0, -n, SEEK_CUR); }
bool wait_until_ready(int, bool) { return false; }  // C runtime descriptors never are non-blocking
#else
void set_up_streams() {
  // A file size limit then fails the write, which is reported, instead of
  // killing the program.
  std::signal(SIGXFSZ, SIG_IGN);
}
long long read_some(char* p, std::size_t n) { return read(0, p, n); }
long long write_some(int fd, const char* p, std::size_t n) { return write(fd, p, n); }
void seek_back(long long n) { lseek(0, static_cast<off_t>(-n), SEEK_CUR); }
bool wait_until_ready(int fd, bool writing) {
  pollfd p = {fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0};
  return poll(&p, 1, -1) >= 0 || errno == EINTR;
}
#endif

// Whether a call that failed may be made again: it was interrupted, or the
// stream is non-blocking and has now become ready.
bool again(int fd, bool writing) {
  if (errno == EINTR) return true;
  return (errno == EAGAIN || errno == EWOULDBLOCK) && wait_until_ready(fd, writing);
}

bool write_all(int fd, const char* text) {
  for (std::size_t left = std::strlen(text); left > 0;) {
    const long long n = write_some(fd, text, left);
    if (n < 0 && !again(fd, true)) return false;
    if (n > 0) {
      text += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  return true;
}

// What formatted input skips before a number: std::isspace in the "C" locale.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct Look {
  bool all_digits;
  bool seven;
};

// Whether [p, end) is all digits and whether it holds a 7, in one pass with
// no early exit, which the compiler turns into vector code. On x86-64 a copy
// for AVX2 is built beside it, where the compiler can, and chosen at start-up
// by an ifunc, which needs ELF and glibc's loader: with it a long number is
// read at about the speed of cat.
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

// Reads the number from standard input, one read at a time until it ends.
// A read brings at most what has arrived (on a terminal, one line or what
// came before a ^D), so no more is taken than the read that ends the number;
// where the input can seek, what that read brought past the number is given
// back. False if reading failed.
bool read_number(Number& number) {
  alignas(4096) static char block[1 << 18];  // aligned as the kernel copies fastest
  while (number.stage != Number::done) {
    const long long got = read_some(block, sizeof block);
    if (got == 0) return true;  // the input ended
    if (got < 0) {
      if (again(0, false)) continue;
      return false;
    }
    const char* const end = block + got;
    const long long past = end - take(number, block, end);
    if (past > 0) seek_back(past);  // where it cannot seek, what was read is gone
  }
  return true;
}

// One line on standard error, with the reason that the failed call left in
// errno; written at once, so that it stays whole.
int fail(const char* what) {
  char line[256];
  std::snprintf(line, sizeof line, "siedem: %s: %s\n", what, std::strerror(errno));
  write_all(2, line);
  return 1;
}

}  // namespace

int main() {
  set_up_streams();
  if (!write_all(1, "Wpisz dowolna liczbe: ")) return fail("cannot write standard output");
  Number number;
  if (!read_number(number)) return fail("cannot read standard input");
  if (!write_all(1, number.seven ? "Jest siedem." : "Nie ma siedem."))
    return fail("cannot write standard output");
  return 0;
}
