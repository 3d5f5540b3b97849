// SPDX-License-Identifier: MIT
//
// siedem's core, free of the system: the number as formatted input reads
// it, how much each read of standard input may ask for, and how much a
// connection that carries the answers is drained. The program and its
// in-process tests and fuzz target compile the same code.
#pragma once

#include <algorithm>
#include <cstddef>

namespace siedem {

// ---- The number ------------------------------------------------------------

// What formatted input skips before a number: std::isspace in the "C" locale.
inline bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct Digits {
  bool all;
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
inline Digits
digits_in(const char* p, const char* end) {
  // All are digits when the smallest and the largest byte are; a byte is a 7
  // when it xor '7' is 0, so the smallest of those is 0 when one is.
  unsigned char low = 0xff, high = 0, least_xor_7 = 0xff;
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    low = std::min(low, c);
    high = std::max(high, c);
    least_xor_7 = std::min(least_xor_7, static_cast<unsigned char>(c ^ '7'));
  }
  return {low >= '0' && high <= '9', least_xor_7 == 0};
}

// Where a run of digits from p stops, to a whole 64-byte piece, and whether
// it holds a 7.
struct RunOfDigits {
  const char* stop;
  bool seven;
};

// Follows digits from p in whole 64-byte pieces, each checked in the vector
// pass, and stops at the first piece that holds anything else, or that
// [p, end) cannot fill: a peek that holds much past a number costs little.
// The pieces are checked a block of 64 at a time first, which is nearly as
// fast as one pass over all, and only the block where the digits stop a
// piece at a time.
inline RunOfDigits digits_from(const char* p, const char* end) {
  constexpr std::ptrdiff_t piece = 64, block = 64 * piece;
  bool seven = false;
  for (const std::ptrdiff_t size : {block, piece}) {
    for (; end - p >= size; p += size) {
      const Digits all = digits_in(p, p + size);
      if (!all.all) break;
      seven = seven || all.seven;
    }
  }
  return {p, seven};
}

// The number as formatted integer input reads it: blanks, an optional sign,
// then digits up to the first character that cannot go on.
struct Number {
  enum { blanks, digits, done } stage = blanks;
  bool seven = false;
};

// Follows the number through the next piece of input, [p, end). Returns
// where the number ended in it, or end if the number may go on.
inline const char* scan(Number& number, const char* p, const char* end) {
  if (number.stage == Number::blanks) {
    p = std::find_if_not(p, end, is_blank);
    if (p == end) return end;
    if (*p == '+' || *p == '-') ++p;
    number.stage = Number::digits;
  }
  // The vector pass takes the whole pieces of digits; a character at a time
  // takes the rest, up to where the number ends or the input does.
  const RunOfDigits run = digits_from(p, end);
  const char* const stop = std::find_if_not(run.stop, end, is_digit);
  number.seven = number.seven || run.seven || std::find(run.stop, stop, '7') != stop;
  if (stop != end) number.stage = Number::done;
  return stop;
}

// ---- Reading standard input ------------------------------------------------

// What standard input is, found out once at start-up. How it is read
// follows from this: a peek, which takes nothing, then a take of what the
// number used; or a read, which takes. Either asks for as much as ask()
// allows. Where a peek or its take turns out not to work, the input is read
// as a byte stream from then on.
enum class Input {
  terminal,      // read: a line at a time, as the terminal gives it
  file,          // read, then the offset set back to just after the number
  pipe,          // Linux: peeked into with tee
  socket,        // a stream socket: peeked into with MSG_PEEK
  windows_pipe,  // peeked into with FSCTL_PIPE_PEEK
  records,       // datagrams, sequenced packets: read a whole record at a time
  byte_stream,   // cannot be peeked into: read a byte at a time while the number is short
  other,         // a device, or what cannot be read at all: read as a plain read does
};

inline bool peeks(Input input) {
  return input == Input::pipe || input == Input::socket || input == Input::windows_pipe;
}

// The most that a read or a peek asks for, and so the size of the buffer
// that it fills.
constexpr std::size_t block_size = 1 << 19;
// What a plain formatted read asks for at a time.
constexpr std::size_t plain_read_size = 4096;
// A number shorter than this, its blanks counted, is read from a byte
// stream a byte at a time, which leaves what follows it but for the byte
// that ends it; past it, reads grow with the number.
constexpr std::size_t short_number = 4096;

// What a read or a peek asks for once the number has used so_far bytes: a
// whole record; while the number is short, a byte from a byte stream and as
// much as a plain read elsewhere; past that, no more than the number has
// used. So a run takes at most as much again past a long number, and a peek
// copies no more than a plain read would.
inline std::size_t ask(Input input, std::size_t so_far) {
  if (input == Input::records) return block_size;
  if (so_far < short_number) return input == Input::byte_stream ? 1 : plain_read_size;
  return std::min(so_far, block_size);
}

// ---- A connection that carries the answers ---------------------------------

// The most a client taking turns with the runs sends past its number, and
// as its next turn: a line.
constexpr std::size_t a_line = 4096;
// Bounds on the drain, checked before every call it makes, so that no
// client decides how long a run lives: far more bytes than Linux queues on a
// socket (6 MiB on TCP), and records, as an empty one holds no byte.
constexpr std::size_t drop_limit = std::size_t{64} << 20;
constexpr std::size_t record_limit = std::size_t{1} << 16;
// Once the answer has gone, a client still sending is waited for no longer
// than this at a time, and the run drops no longer than linger_ms in all.
constexpr int linger_silence_ms = 1000;
constexpr int linger_ms = 3000;

// What the next read that drops asks for, once `dropped` bytes are gone: 0
// at the limit.
inline std::size_t drop_ask(std::size_t dropped) {
  return std::min(block_size, drop_limit - std::min(dropped, drop_limit));
}

// What had come past a client's number by its answer, and what came after
// the answer by the run's last look before the close: bytes, and on a
// record socket records, those the number's own record leaves aside.
struct Past {
  std::size_t by_answer;
  std::size_t since;
  std::size_t records;
};

// A client taking turns sends its number and the rest of its line, or its
// record, and waits for the answer before it sends its next one. One that
// has sent more than a line, by the answer or since, or more than one
// record past its number's, is still sending.
inline bool still_sending(const Past& past) {
  return past.by_answer > a_line || past.since > a_line || past.records > 1;
}

// How long the drain waits for the client at `now`, its deadline `until`:
// a silence at most, and never past the deadline.
inline int linger_wait_ms(long long until, long long now) {
  return static_cast<int>(std::clamp(until - now, 0LL, static_cast<long long>(linger_silence_ms)));
}

}  // namespace siedem
