// siedem: asks for a whole number and tells whether its decimal notation
// contains the digit seven.

// Before any header: 64-bit file offsets on 32-bit systems too, so that a
// seek back works past 2 GiB; and, on Linux, its own calls such as tee.
#define _FILE_OFFSET_BITS 64
#if defined(__linux__) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE 1
#endif

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace {

// Waits until fd can be read or written; false if it cannot wait.
bool wait_until_ready(int fd, bool writing);

// Whether a call that failed may be made again: it was interrupted, or the
// stream is non-blocking and has now become ready.
bool again(int fd, bool writing) {
  if (errno == EINTR) return true;
  return (errno == EAGAIN || errno == EWOULDBLOCK) && wait_until_ready(fd, writing);
}

// The standard streams through the system's own calls: a C++ stream can
// neither take what one read brings without asking for more, nor say why a
// write failed. read_some brings what has arrived; leave_the_rest then takes
// from standard input only what the number used of it, where the input
// allows.
#ifdef _WIN32
void set_up_streams() {
  // Bytes as the file holds them, Ctrl-Z and CR LF included, so that a seek
  // back counts what was read.
  _setmode(0, _O_BINARY);
}
long long read_some(char* p, std::size_t n) { return _read(0, p, static_cast<unsigned>(n)); }
bool leave_the_rest(char*, long long used, long long got) {
  if (got > used) _lseeki64(0, used - got, SEEK_CUR);  // a pipe cannot seek: the rest is gone
  return true;
}
long long write_some(int fd, const char* p, std::size_t n) {
  return _write(fd, p, static_cast<unsigned>(n));
}
bool wait_until_ready(int, bool) { return false; }  // C runtime descriptors never are non-blocking
#else
// On Linux, where standard input is a pipe, a pipe of the program's own: tee
// copies into it what standard input holds without taking it. -1 otherwise.
int copy[2] = {-1, -1};

void set_up_streams() {
  // A file size limit then fails the write, which is reported, instead of
  // killing the program.
  std::signal(SIGXFSZ, SIG_IGN);
#ifdef __linux__
  int own[2];
  if (fcntl(0, F_GETPIPE_SZ) >= 0 && pipe(own) == 0) {  // F_GETPIPE_SZ answers only for a pipe
    copy[0] = own[0];
    copy[1] = own[1];
    // More at a time where the system allows, for fewer calls and waits; the
    // writer only sees more room.
    for (const int fd : {0, own[1]}) fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  }
#endif
}

// Reads the n bytes that fd is known to hold.
bool read_held(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = read(fd, p, n);
    if (got < 0 && again(fd, false)) continue;
    if (got <= 0) return got == 0;  // only another reader can have taken them
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

long long read_some(char* p, std::size_t n) {
#ifdef __linux__
  if (copy[0] >= 0) {
    const ssize_t got = tee(0, copy[1], n, 0);
    if (got > 0) return read_held(copy[0], p, static_cast<std::size_t>(got)) ? got : -1;
    if (got == 0 || errno == EINTR || errno == EAGAIN) return got;
    close(copy[0]);  // tee cannot serve here: read as elsewhere
    close(copy[1]);
    copy[0] = copy[1] = -1;
  }
#endif
  return read(0, p, n);
}

bool leave_the_rest(char* p, long long used, long long got) {
  // What tee copied stays in standard input until the number's part is read.
  if (copy[0] >= 0) return read_held(0, p, static_cast<std::size_t>(used));
  if (got > used) lseek(0, static_cast<off_t>(used - got), SEEK_CUR);  // other pipes cannot seek
  return true;
}

long long write_some(int fd, const char* p, std::size_t n) { return write(fd, p, n); }

bool wait_until_ready(int fd, bool writing) {
  pollfd p = {fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0};
  return poll(&p, 1, -1) >= 0 || errno == EINTR;
}
#endif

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
// and of that, only what the number used where the input allows. False if
// reading failed.
bool read_number(Number& number) {
  alignas(4096) static char block[1 << 18];  // aligned as the kernel copies fastest
  while (number.stage != Number::done) {
    const long long got = read_some(block, sizeof block);
    if (got == 0) return true;  // the input ended
    if (got < 0) {
      if (again(0, false)) continue;
      return false;
    }
    const long long used = take(number, block, block + got) - block;
    if (!leave_the_rest(block, used, got)) return false;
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
