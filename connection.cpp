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

// A close under way: the connection, where what it drops goes, by when the
// run must end, and what it has dropped so far: bytes, and on a record
// socket records, empty ones too.
struct Closing {
  Input input;
  char* buffer;
  long long until;
  std::size_t bytes = 0, records = 0;

  // Whether the run may drop more: within the limits and before `until`.
  // Checked before every call, so that the run ends within them whatever
  // the client sends and however.
  bool may_drop() const { return bytes < drop_limit && records < record_limit && now_ms() < until; }

  // Drops at most n bytes, or a record, and counts what it dropped.
  Outcome drop_some(std::size_t n) {
    const Outcome got = drop(input, buffer, n);
    if (got.kind != Outcome::bytes) return got;
    bytes += got.count;
    if (input == Input::records) ++records;
    return got;
  }
};

// Drops what had come by the answer, `held` bytes, and on a record socket
// the empty records then at the head, which no count shows, whenever they
// came: they hold no number. Returns false where a drop failed or the
// client has ended.
bool drop_what_had_come(Closing& closing, std::size_t held) {
  while (closing.bytes < held && closing.may_drop()) {
    const std::size_t left = held - closing.bytes;
    if (closing.drop_some(std::min(left, block_size)).kind != Outcome::bytes) return false;
  }
  while (closing.input == Input::records && closing.may_drop()) {
    const Outcome head = record_at_head();
    if (head.kind != Outcome::bytes || head.count > 0) return head.kind != Outcome::failed;
    if (closing.drop_some(1).kind != Outcome::bytes) return false;
  }
  return true;
}

// Looks once more, the run having dropped what had come by the answer, at
// what has come since: the bytes there, and on a record socket how many
// records at least, one at the head and another where it does not hold
// them all. Empty records behind the head cannot be seen without taking it.
void look_again(Input input, Past& past) {
  const Outcome now = count_held();
  if (now.kind == Outcome::bytes) past.since = now.count;
  if (input != Input::records) return;
  const Outcome head = record_at_head();
  if (head.kind != Outcome::bytes) return;
  past.records += past.since > head.count ? 2 : 1;
}

// What a client still sending sends, dropped as it comes, until it ends its
// side, is silent for linger_silence_ms or a bound is reached.
void drain(Closing& closing) {
  while (closing.may_drop()) {
    const Outcome got = closing.drop_some(drop_ask(closing.bytes));
    if (got.kind == Outcome::bytes) continue;
    if (got.kind != Outcome::none_yet) return;  // the client's end, or a failure
    if (wait_for_input(linger_wait_ms(closing.until, now_ms())).kind != Outcome::ready)
      return;  // silent, or the wait failed
  }
}

}  // namespace

void close_cleanly(Input input, std::size_t taken_past, std::size_t held, char* buffer) {
  Closing closing = {input, buffer, now_ms() + linger_ms};
  if (!drop_what_had_come(closing, held)) return;
  Past past = {taken_past + held, 0, closing.records};
  look_again(input, past);
  if (still_sending(past)) drain(closing);
}

}  // namespace siedem
