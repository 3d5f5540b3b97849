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
// file giving back what was read past the number. On a connection that
// also carries the answers, as a service is given its client, the answer
// goes as soon as the number ends; what had come by then is dropped after
// it, and a client still sending is drained (connection.cpp), so that the
// close is no reset.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "connection.h"
#include "core.h"
#include "platform.h"

namespace {

using namespace siedem;
using namespace std::string_view_literals;

// Peeks at what has come and takes what the number used of it. Another
// reader may take bytes between a peek and the take, so the number is
// judged anew on the bytes this run took, and may end at one of them; the
// run then waits only for bytes its number still needs. unsupported where
// the first peek or the first take is refused, nothing taken.
Outcome peek_and_take(Input input, Number& number) {
  for (std::size_t so_far = 0; number.stage != Number::done;) {
    const Outcome peeked = peek(input, so_far);
    if (peeked.kind != Outcome::bytes) return peeked;
    Number seen = number;
    const auto used = static_cast<std::size_t>(scan(seen, block, block + peeked.count) - block);
    if (used == 0) {
      number = seen;  // a byte still there ends it, and stays
      break;
    }
    const Outcome taken = take_peeked(input, used);
    if (taken.kind == Outcome::none_yet) continue;  // another reader took them
    if (taken.kind != Outcome::bytes) return taken;
    scan(number, block, block + taken.count);
    so_far += taken.count;
  }
  return {Outcome::bytes};
}

// Reads what ask() allows until the number ends, and gives back what a file
// can of what was read past it; `past` gets how many bytes the run took past
// the number all the same, as a read of a whole record does.
Outcome read_and_give_back(Input input, Number& number, std::size_t& past) {
  for (std::size_t so_far = 0; number.stage != Number::done;) {
    const Outcome got = read_some(input, ask(input, so_far), so_far);
    if (got.kind != Outcome::bytes) return got;
    const auto used = static_cast<std::size_t>(scan(number, block, block + got.count) - block);
    past = got.count - used;
    if (input == Input::file && past > 0) {
      const Outcome given = give_back(past);
      if (given.kind != Outcome::bytes) return given;
      past = 0;
    }
    so_far += used;
  }
  return {Outcome::bytes};
}

// Reads the number from standard input in the way its kind allows; where a
// peek turns out not to work here, as from a byte stream, nothing having
// been taken.
Outcome read_number(Input input, Number& number, std::size_t& past) {
  if (peeks(input)) {
    const Outcome read = peek_and_take(input, number);
    if (read.kind != Outcome::unsupported) return read;
    input = Input::byte_stream;
  }
  return read_and_give_back(input, number, past);
}

Outcome write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const Outcome wrote = write_some(fd, text.data(), text.size());
    if (wrote.kind != Outcome::bytes) return wrote;
    text.remove_prefix(wrote.count);
  }
  return {Outcome::bytes};
}

// One line on standard error, with the reason the call failed; written at
// once, so that it stays whole.
int fail(const char* what, const Outcome& outcome) {
  char line[256];
  const int n =
      std::snprintf(line, sizeof line, "siedem: %s: %s\n", what, std::strerror(outcome.reason));
  write_all(2, std::string_view(
                   line, std::min(sizeof line - 1, static_cast<std::size_t>(std::max(n, 0)))));
  return 1;
}

}  // namespace

int main() {
  set_up_streams();
  const StandardStreams streams = classify();
  Outcome done = write_all(1, "Wpisz dowolna liczbe: "sv);
  if (done.kind == Outcome::failed) return fail("cannot write standard output", done);
  Number number;
  std::size_t past = 0;
  done = read_number(streams.input, number, past);
  if (done.kind == Outcome::failed) return fail("cannot read standard input", done);
  // What a connection holds by the answer is counted before it, and
  // dropped only once it has gone, so that the answer waits for no client.
  std::size_t come = 0;
  if constexpr (connections_here) {
    if (streams.carries_answers) {
      done = held();
      if (done.kind == Outcome::failed) return fail("cannot read standard input", done);
      come = done.count;
    }
  }
  done = write_all(1, number.seven ? "Jest siedem."sv : "Nie ma siedem."sv);
  if (done.kind == Outcome::failed) return fail("cannot write standard output", done);
  if constexpr (connections_here) {
    if (streams.carries_answers) close_cleanly(streams.input, past, come);
  }
  return 0;
}
