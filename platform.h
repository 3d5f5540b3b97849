// SPDX-License-Identifier: MIT
//
// The system, as the rest of the program sees it: posix.cpp and windows.cpp
// each define these calls for their platform, and CMake builds one of them.
// A call that reads, peeks, takes, drops, waits or writes returns what
// happened as an Outcome and leaves nothing in errno for its caller. A call
// that a signal interrupts is made again inside it.
#pragma once

#include <cstddef>

#include "core.h"

namespace siedem {

// What a call did.
struct Outcome {
  enum Kind {
    bytes,        // it brought, took, dropped or wrote `count` bytes
    ready,        // what it waited for has come, or the stream has ended
    end,          // the end of input
    none_yet,     // nothing for now: nothing had come, another reader took it, or time ran out
    unsupported,  // refused here, nothing done; only before the call has once worked
    failed,       // an error, whose errno is `reason`
  };
  Kind kind;
  std::size_t count = 0;
  int reason = 0;
};

// A call that this system or this input may refuse. A refusal is
// `unsupported`, for the caller to read another way, only until the call
// has once worked: by then it has moved bytes that another way of reading
// would not know of, and a refusal is an error.
class Refusable {
 public:
  // Notes that the call has worked, and returns what it did.
  Outcome worked(Outcome done) {
    worked_ = true;
    return done;
  }
  // The call failed with `reason`; `refused` says whether that is a refusal.
  Outcome failed(int reason, bool refused) const {
    return {refused && !worked_ ? Outcome::unsupported : Outcome::failed, 0, reason};
  }

 private:
  bool worked_ = false;
};

// What the standard streams are, found out once, at start-up.
struct StandardStreams {
  Input input;
  bool carries_answers;  // standard output is the same connection, as a service's client is
};

// Makes the streams ready: bytes as they are, and a write past a file size
// limit a failure that is reported, not a signal.
void set_up_streams();
// Finds out what the streams are, and changes nothing.
StandardStreams classify();

// The calls below that bring input fill `buffer`, which holds block_size
// bytes at most, from its start, and return how many they brought.

// Copies into `buffer` up to n bytes of what input holds, an input that
// peeks(), and takes nothing; waits until something has come. Returns
// bytes; end; unsupported where input cannot be peeked into here after
// all; failed.
Outcome peek(Input input, char* buffer, std::size_t n);
// Takes up to n of the bytes that peek() has just put into `buffer`, and
// leaves in `buffer` what it took: fewer, or none (none_yet), where another
// reader has taken some since. Where a Linux pipe's writer sends packets and
// the take cannot be a splice, it takes the whole packet at the head, as
// any read of it does, and returns its length, which may pass n. Never
// waits on Linux; on Windows it may, where another reader has emptied the
// pipe since the peek. Returns bytes; none_yet; failed.
Outcome take_peeked(Input input, char* buffer, std::size_t n);
// Reads up to n bytes of input into `buffer`, taking them; waits until some
// have come. Returns bytes; end; failed, also where a pipe read as a byte
// stream has dropped the rest of a packet (EMSGSIZE).
Outcome read_some(Input input, char* buffer, std::size_t n);
// Sets a file's offset n bytes back, to give back what was read past the
// number. Returns bytes (n); failed.
Outcome give_back(std::size_t n);

// Writes some of the n bytes at p to fd; waits for room where fd is
// non-blocking. Returns bytes; failed.
Outcome write_some(int fd, const char* p, std::size_t n);

// Whether a connection can carry the answers here. Windows has none that
// classify() finds, and is built without the calls below, which only
// connection.cpp and main() make.
#ifdef _WIN32
constexpr bool connections_here = false;
#else
constexpr bool connections_here = true;
#endif

// Counts the connection's bytes that have come and are not yet taken,
// without waiting; on a record socket, empty records count none. Returns
// bytes; failed.
Outcome count_held();
// Drops what has come, without waiting: at most n bytes of a stream, or
// one record whole, whose length it returns. What it drops goes into
// `buffer`, and no one reads it there. Returns bytes, 0 for an empty
// record; end once the client has ended its side and nothing is left;
// none_yet; failed.
Outcome drop(Input input, char* buffer, std::size_t n);
// Looks at the head of a record socket, without waiting. Returns bytes,
// the length of the record there, 0 for an empty one; none_yet where
// nothing has come; end once the client has ended its side and nothing is
// left; failed.
Outcome record_at_head();
// Waits at most ms milliseconds for the connection's client to send.
// Returns ready once it has, or has ended; none_yet if it has not; failed.
Outcome wait_for_input(int ms);
// A clock that only goes forward, in milliseconds.
long long now_ms();

}  // namespace siedem
