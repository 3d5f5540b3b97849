// SPDX-License-Identifier: MIT
//
// siedem: asks for a whole number, reads it from standard input as C++
// formatted input reads an integer, and tells whether its decimal notation
// contains the digit seven. Every digit counts, however many, and a sign
// hides none; a failed read or write is reported, never answered.
//
// Its rule: a run takes only what its number used, so that runs sharing one
// input take a number each. What that comes to on each kind of input is
// the manual page's; here is how: a peek at what has come and a take of
// what the number used, or reads that ask for as much as ask() allows, a
// file giving back what was read past the number. A connection that also
// carries the answers, as a service is given its client, is drained so
// that its close is no reset: what has come is dropped before the answer,
// and a client still sending is drained after it, for a bounded time.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core.h"
#include "platform.h"

namespace {

using namespace siedem;

// Takes up to n bytes of what a peek found, in one call that does not
// wait: fewer, or none, where another reader has taken some since, so that
// the run then waits only for bytes its number still needs. -1 on an error.
long long take_peeked(Input input, long long n) {
  for (;;) {
    const long long got = take(input, block, static_cast<std::size_t>(n));
    if (got >= 0) return got;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) return -1;
  }
}

// Reads the number from standard input: peeks at what has come and takes
// what the number used of it, or reads what ask() allows and gives back
// what a file can; `past` gets how many bytes it took past the number, as a
// read of a whole record does. Another reader may take bytes between a peek
// and a take, so after a peek the number is judged anew on the bytes this
// run took, and may end at one of them. False if reading failed, with errno
// saying why.
bool read_number(Input input, Number& number, std::size_t& past) {
  // How the input is read: as what it is, or, where it cannot be peeked
  // into after all, a byte at a time; a peek that fails so has taken
  // nothing, but once one has worked the input supports it.
  Input reading = peeks(input) && !can_peek(input) ? Input::byte_stream : input;
  bool peeked = false;
  for (std::size_t so_far = 0; number.stage != Number::done;) {
    grow_pipes(so_far);
    const bool peeking = peeks(reading);
    const long long got = peeking ? peek(reading) : take(reading, block, ask(reading, so_far));
    if (got == 0) return true;  // the input ended
    if (got < 0) {
      const Failure failure = sort_failure(0, false);
      if (failure == Failure::unsupported && peeking && !peeked) {
        reading = Input::byte_stream;
      } else if (failure != Failure::again) {
        return false;
      }
      continue;
    }
    peeked = peeked || peeking;
    Number seen = number;
    const long long used = scan(seen, block, block + got) - block;
    if (peeking) {
      if (used == 0) {
        number = seen;  // a byte still there ends it, and stays
        break;
      }
      const long long taken = take_peeked(reading, used);
      if (taken < 0) return false;
      scan(number, block, block + taken);  // judged on the bytes taken
      so_far += static_cast<std::size_t>(taken);
      continue;
    }
    // A read takes what it read, but for what a file gives back.
    if (reading == Input::file && got > used && !give_back(got - used)) return false;
    const long long taken = reading == Input::file ? used : got;
    number = seen;
    past = static_cast<std::size_t>(taken - used);
    so_far += static_cast<std::size_t>(taken);
  }
  return true;
}

// On a connection that carries the answers, drops what its client has sent
// by now, without waiting, until `enough` bytes are gone in all, the client
// has ended, or drop_limit is reached. Closing a TCP connection
// with bytes unread resets it (RFC 1122, 4.2.2.13), and Linux resets a Unix
// socket so too: the reset throws away the answer not yet sent. False if
// reading failed, with errno saying why.
bool drop_past(Dropped& dropped, std::size_t enough) {
  while (!dropped.done && dropped.bytes < enough) {
    const std::size_t n = drop_ask(dropped.bytes);
    const long long got = n > 0 ? drop(n) : 0;
    if (got > 0) {
      dropped.bytes += static_cast<std::size_t>(got);
    } else if (got == 0) {
      dropped.done = true;  // the client's end, or the limit
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return true;  // nothing more has come
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Before the answer, what has come by then, and no more, so that the answer
// waits for no client, however fast it sends.
bool drop_what_has_come(Dropped& dropped) {
  const long long bytes = held();
  return bytes >= 0 && drop_past(dropped, dropped.bytes + static_cast<std::size_t>(bytes));
}

// Once the answer has gone, drops what a client still sending sends as it
// comes, until it ends, is silent for linger_silence_ms, linger_ms have
// passed or drop_limit is reached, as nginx's lingering close does: the
// close is then no reset, and the run ends soon whatever the client does.
// A failure ends it too, the answer having gone.
void drain(Dropped& dropped) {
  const long long until = now_ms() + linger_ms;
  constexpr std::size_t everything = std::numeric_limits<std::size_t>::max();
  while (drop_past(dropped, everything) && !dropped.done) {
    const long long left = until - now_ms();
    if (left <= 0 ||
        wait_for_input(static_cast<int>(std::min<long long>(left, linger_silence_ms))) <= 0)
      return;
  }
}

bool write_all(int fd, const char* text) {
  for (std::size_t left = std::strlen(text); left > 0;) {
    const long long n = write_some(fd, text, left);
    if (n >= 0) {
      text += n;
      left -= static_cast<std::size_t>(n);
    } else if (sort_failure(fd, true) != Failure::again) {
      return false;
    }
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
  const Streams streams = classify();
  if (!write_all(1, "Wpisz dowolna liczbe: ")) return fail("cannot write standard output");
  Number number;
  Dropped dropped;  // past the number, by the read of it too
  if (!read_number(streams.input, number, dropped.bytes) ||
      (streams.carries_answers && !drop_what_has_come(dropped)))
    return fail("cannot read standard input");
  if (!write_all(1, number.seven ? "Jest siedem." : "Nie ma siedem."))
    return fail("cannot write standard output");
  if (streams.carries_answers && still_sending(dropped)) drain(dropped);
  return 0;
}
