// SPDX-License-Identifier: MIT
//
// siedem: asks for a whole number, reads it from standard input as C++
// formatted input reads an integer, and tells whether its decimal notation
// contains the digit seven. Every digit counts, however many, and a sign
// hides none; a failed read or write is reported, never answered.
//
// Its rule: a run takes only what its number used, so that runs sharing one
// input take a number each. The manual page says what that comes to on each
// kind of input; here is how. Where the input can be peeked into, the run
// peeks at what has come and takes only what the number used of it. Else it
// reads as much as ask() allows, and a file gives back what was read past
// the number. On a connection that also carries the answers, as a service
// is given its client, the answer goes as soon as the number ends. What had
// come by then is dropped after it, and a client still sending is drained
// (connection.cpp), so that the close is no reset.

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

// Where input is brought to, aligned as the kernel copies fastest.
alignas(4096) char buffer[block_size];

// Peeks at what has come and takes what the number used of it. Another
// reader may take bytes between a peek and the take, so the number is
// judged anew on the bytes that this run took, and may end at one of them;
// the run then waits only for bytes its number still needs. Returns
// unsupported where the first peek is refused, nothing taken.
Outcome peek_and_take(Input input, Number& number) {
  for (std::size_t so_far = 0; number.stage != Number::done;) {
    const Outcome seen = peek(input, buffer, ask(input, so_far));
    if (seen.kind != Outcome::bytes) return seen;
    Number ahead = number;
    const auto used = static_cast<std::size_t>(scan(ahead, buffer, buffer + seen.count) - buffer);
    if (used == 0) {
      number = ahead;  // a byte still there ends it, and stays
      break;
    }
    const Outcome taken = take_peeked(input, buffer, used);
    if (taken.kind == Outcome::none_yet) continue;  // another reader took them
    if (taken.kind != Outcome::bytes) return taken;
    scan(number, buffer, buffer + taken.count);
    so_far += taken.count;
  }
  return {Outcome::bytes};
}

// Reads what ask() allows until the number ends, and gives back what a file
// can of what was read past it. `taken_past` gets how many bytes the run
// took past the number all the same, as a read of a whole record does.
Outcome read_and_give_back(Input input, Number& number, std::size_t& taken_past) {
  for (std::size_t so_far = 0; number.stage != Number::done;) {
    const Outcome got = read_some(input, buffer, ask(input, so_far));
    if (got.kind != Outcome::bytes) return got;
    const auto used = static_cast<std::size_t>(scan(number, buffer, buffer + got.count) - buffer);
    taken_past = got.count - used;
    if (input == Input::file && taken_past > 0) {
      const Outcome given = give_back(taken_past);
      if (given.kind != Outcome::bytes) return given;
      taken_past = 0;
    }
    so_far += used;
  }
  return {Outcome::bytes};
}

// Reads the number from standard input in the way its kind allows. Where
// the input cannot be peeked into here after all, it is read as a byte
// stream, nothing having been taken.
Outcome read_number(Input input, Number& number, std::size_t& taken_past) {
  if (peeks(input)) {
    const Outcome read = peek_and_take(input, number);
    if (read.kind != Outcome::unsupported) return read;
    input = Input::byte_stream;
  }
  return read_and_give_back(input, number, taken_past);
}

Outcome write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const Outcome wrote = write_some(fd, text.data(), text.size());
    if (wrote.kind != Outcome::bytes) return wrote;
    text.remove_prefix(wrote.count);
  }
  return {Outcome::bytes};
}

// Writes one line on standard error, with the reason the call failed, in
// one write, so that it stays whole. Returns the exit status.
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
  std::size_t taken_past = 0;
  done = read_number(streams.input, number, taken_past);
  if (done.kind == Outcome::failed) return fail("cannot read standard input", done);
  // What a connection holds by the answer is counted before it, and
  // dropped only once it has gone, so that the answer waits for no client.
  std::size_t held = 0;
  if constexpr (connections_here) {
    if (streams.carries_answers) {
      done = count_held();
      if (done.kind == Outcome::failed) return fail("cannot read standard input", done);
      held = done.count;
    }
  }
  done = write_all(1, number.seven ? "Jest siedem."sv : "Nie ma siedem."sv);
  if (done.kind == Outcome::failed) return fail("cannot write standard output", done);
  if constexpr (connections_here) {
    if (streams.carries_answers) close_cleanly(streams.input, taken_past, held, buffer);
  }
  return 0;
}
