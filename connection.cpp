// SPDX-License-Identifier: MIT
//
// What a run drops from a connection that carries the answers, after the
// answer: what had come by then, and, from a client still sending, what it
// sends for a while, as nginx's lingering close drains a client after its
// response. Closing a TCP connection with bytes unread resets it (RFC 1122,
// 4.2.2.13), and Linux resets a Unix stream or seqpacket socket so too.

#include "connection.h"

#include <algorithm>
#include <cstddef>

#include "core.h"
#include "platform.h"

namespace siedem {
namespace {

// Counts what a drop brought.
void count(Dropped& dropped, Input input, const Outcome& got) {
  dropped.bytes += got.count;
  if (input == Input::records) ++dropped.records;
}

// Whether the run may drop more: within the limits and before `until`.
bool may_drop(const Dropped& dropped, long long until) {
  return dropped.bytes < drop_limit && dropped.records < record_limit && now_ms() < until;
}

// What a client still sending sends, dropped as it comes, until it ends its
// side, is silent for linger_silence_ms or a bound is reached. Each bound
// is checked before every call, so that the run ends within them whatever
// the client sends and however.
void drain(Input input, Dropped& dropped, long long until) {
  while (may_drop(dropped, until)) {
    const Outcome got = drop(input, drop_ask(dropped.bytes));
    if (got.kind == Outcome::bytes) {
      count(dropped, input, got);
      continue;
    }
    if (got.kind != Outcome::none_yet) return;  // the client's end, or a failure
    if (wait_for_input(linger_wait_ms(until, now_ms())).kind != Outcome::bytes)
      return;  // silent, or the wait failed
  }
}

}  // namespace

void close_cleanly(Input input, std::size_t past, std::size_t come) {
  const long long until = now_ms() + linger_ms;
  Dropped dropped;
  while (dropped.bytes < come && may_drop(dropped, until)) {
    const Outcome got = drop(input, std::min(come - dropped.bytes, block_size));
    if (got.kind != Outcome::bytes) return;
    count(dropped, input, got);
  }
  // On a record socket the empty records right behind what had come, which
  // no count shows, and one that came after the answer goes too: it holds no
  // number.
  if (input == Input::records) {
    while (may_drop(dropped, until) && drop_empty_record().kind == Outcome::bytes)
      ++dropped.records;
  }
  if (still_sending(past + come)) drain(input, dropped, until);
}

}  // namespace siedem
