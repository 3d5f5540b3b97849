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

// Drops what had come by the answer, `held` bytes, and on a record socket
// the empty records then at the head, which no count shows, whenever they
// came: they hold no number. False where a drop failed or the client ended.
bool drop_what_had_come(Input input, std::size_t held, Dropped& dropped, long long until) {
  while (dropped.bytes < held && may_drop(dropped, until)) {
    const Outcome got = drop(input, std::min(held - dropped.bytes, block_size));
    if (got.kind != Outcome::bytes) return false;
    count(dropped, input, got);
  }
  while (input == Input::records && may_drop(dropped, until)) {
    const Outcome head = record_at_head();
    if (head.kind != Outcome::bytes || head.count > 0) return head.kind != Outcome::failed;
    const Outcome got = drop(input, 1);
    if (got.kind != Outcome::bytes) return false;
    count(dropped, input, got);
  }
  return true;
}

// What has come since the answer, looked at once the run has dropped what
// had come by then: the bytes there, and on a record socket how many
// records at least, one at the head and another where it does not hold
// them all. Empty records behind the head cannot be seen without taking it.
void look_again(Input input, Past& past) {
  const Outcome now = held();
  if (now.kind == Outcome::bytes) past.since = now.count;
  if (input != Input::records) return;
  const Outcome head = record_at_head();
  if (head.kind != Outcome::bytes) return;
  past.records += past.since > head.count ? 2 : 1;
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

void close_cleanly(Input input, std::size_t taken_past, std::size_t held) {
  const long long until = now_ms() + linger_ms;
  Dropped dropped;
  if (!drop_what_had_come(input, held, dropped, until)) return;
  Past past;
  past.by_answer = taken_past + held;
  past.records = dropped.records;
  look_again(input, past);
  if (still_sending(past)) drain(input, dropped, until);
}

}  // namespace siedem
