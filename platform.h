// SPDX-License-Identifier: MIT
//
// The system, as the rest of the program sees it: posix.cpp and windows.cpp
// each define these calls for their platform, and CMake builds one of them.
// Each call returns what happened as an Outcome and leaves nothing in errno
// for its caller; a call that a signal interrupts is made again inside it.
#pragma once

#include <cstddef>

#include "core.h"

namespace siedem {

// What a call did.
struct Outcome {
  enum Kind {
    bytes,        // it brought, took or wrote `count` bytes, or waited until ready
    end,          // the end of input
    none_yet,     // nothing for now: nothing had come, another reader took it, or time ran out
    unsupported,  // refused here, nothing done; only before the call has once worked
    failed,       // an error, whose errno is `reason`
  };
  Kind kind;
  std::size_t count = 0;
  int reason = 0;
};

// What the standard streams are, found out once, at start-up.
struct StandardStreams {
  Input input;
  bool carries_answers;  // standard output is the same connection, as a service's client is
};

extern char* const block;  // block_size bytes, where input is brought to

// Makes the streams ready: bytes as they are, and a write past a file size
// limit a failure that is reported, not a signal.
void set_up_streams();
// What the streams are; changes nothing.
StandardStreams classify();

// Into block, what input, which peeks(), holds once it holds some, taking
// nothing; waits until something has come. `so_far` is how much the number
// has used, which a pipe may grow for. bytes; end; unsupported where input
// cannot be peeked into here after all; failed.
Outcome peek(Input input, std::size_t so_far);
// Into block, up to n of the bytes that a peek found, taking them: fewer,
// or none (none_yet), where another reader has taken some since. Never
// waits on Linux; on Windows it may, where another reader has emptied the
// pipe since the peek. bytes; none_yet; unsupported where no take that does
// not wait works here, nothing taken; failed.
Outcome take_peeked(Input input, std::size_t n);
// Into block, up to n bytes, taking them; waits until some have come.
// `so_far` as for peek(). bytes; end; failed.
Outcome read_some(Input input, std::size_t n, std::size_t so_far);
// Sets a file's offset n bytes back, to give back what was read past the
// number. bytes (n); failed.
Outcome give_back(std::size_t n);

// Writes some of the n bytes at p to fd; waits for room where fd is
// non-blocking. bytes; failed.
Outcome write_some(int fd, const char* p, std::size_t n);

// Whether a connection can carry the answers here. Windows has none that
// classify() finds, and is built without the calls below, which only
// connection.cpp and main() make.
#ifdef _WIN32
constexpr bool connections_here = false;
#else
constexpr bool connections_here = true;
#endif

// The connection's bytes that have come and are not yet taken, without
// waiting; on a record socket, empty records count none. bytes; failed.
Outcome held();
// Drops what has come, without waiting: at most n bytes of a stream, or
// one record whole, whose length counts. bytes (0: an empty record); end
// once the client has ended its side and nothing is left; none_yet; failed.
Outcome drop(Input input, std::size_t n);
// What is at the head of a record socket, peeked at without waiting:
// bytes, with the length of the record there, 0 for an empty one; none_yet
// where nothing has come; end once the client has ended its side and
// nothing is left; failed.
Outcome record_at_head();
// Waits at most ms milliseconds for the connection's client to send.
// bytes (0) once it has, or has ended; none_yet if it has not; failed.
Outcome wait_for_input(int ms);
// A clock that only goes forward, in milliseconds.
long long now_ms();

}  // namespace siedem
