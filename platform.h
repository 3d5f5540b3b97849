// SPDX-License-Identifier: MIT
//
// The system, as the rest of the program sees it: posix.cpp and windows.cpp
// each define these calls for their platform, and CMake builds one of them.
// Calls on standard input return how many bytes they brought, 0 at the end
// of input, or -1 with errno saying why.
#pragma once

#include <cerrno>
#include <cstddef>

#include "core.h"

namespace siedem {

// What the standard streams are, found out once, at start-up.
struct Streams {
  Input input;
  bool carries_answers;  // standard output is the same connection, as a service's client is
};

extern char* const block;  // block_size bytes, where input is brought to

void set_up_streams();       // makes the streams ready: bytes as they are, a failed write no signal
Streams classify();          // what the streams are; changes nothing
bool can_peek(Input input);  // whether input can be peeked into here; makes what a peek needs
long long peek(Input input);  // into block, what input holds once it holds some
long long take(Input input, char* p,
               std::size_t n);        // at most n bytes; after a peek, without waiting
bool give_back(long long n);          // moves a file's offset n bytes back; false on an error
void grow_pipes(std::size_t so_far);  // grows the pipes once the number is long, on Linux
long long held();                     // how many bytes input holds now
long long drop(std::size_t n);  // at most n bytes that have come, without waiting; 0 at the end
int wait_for_input(int ms);     // >0 once input comes within ms milliseconds, 0 if none, -1
long long now_ms();             // a clock that only goes forward, in milliseconds
long long write_some(int fd, const char* p, std::size_t n);  // some of p to fd, or -1
bool wait_if_nonblocking(int fd, bool writing);  // false where fd blocks, or it cannot wait

// What a failed call on fd comes to, by errno. A call that was interrupted,
// or found a non-blocking stream not ready and has waited, is made again;
// EAGAIN where fd blocks is a timeout that the caller set. One that this
// system or this input does not support has done nothing, which only a
// caller that has not yet seen it work may take as such. Anything else is
// an error, on every kind of input.
enum class Failure { again, unsupported, error };

inline bool unsupported(int error) {
  return error == ENOSYS || error == EINVAL || error == EOPNOTSUPP || error == ENOTSUP ||
         error == ENOTSOCK || error == EPERM;  // EPERM: a sandbox that forbids the call
}

inline Failure sort_failure(int fd, bool writing) {
  if (errno == EINTR) return Failure::again;
  if (errno == EAGAIN || errno == EWOULDBLOCK)
    return wait_if_nonblocking(fd, writing) ? Failure::again : Failure::error;
  return unsupported(errno) ? Failure::unsupported : Failure::error;
}

}  // namespace siedem
