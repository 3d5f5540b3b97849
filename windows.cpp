// SPDX-License-Identifier: MIT
//
// The system on Windows: the C runtime's descriptors, and Windows pipes
// peeked into as PeekNamedPipe does. No connection is recognised here, so
// none of the connection's calls is built.

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <iterator>

#include "platform.h"

namespace siedem {
namespace {

// A peek into a pipe fills a head, then the bytes, which land in block.
struct {
  ULONG state, held, messages, message_left;  // FILE_PIPE_PEEK_BUFFER's head
  char bytes[block_size];
} peeked;

HANDLE standard_input() { return reinterpret_cast<HANDLE>(_get_osfhandle(0)); }

Outcome failure(int reason) { return {Outcome::failed, 0, reason}; }

// A pipe in PIPE_NOWAIT mode fails at once a read that finds nothing, with
// ERROR_NO_DATA, and nothing can wait on it: it is looked at again after a
// sleep that grows to 50 ms, so at most 20 times a second while nothing
// comes.
class Patience {
 public:
  void wait() {
    Sleep(ms_);
    ms_ = std::min<DWORD>(ms_ * 2, 50);
  }

 private:
  DWORD ms_ = 1;
};

// A failed ReadFile, as a read's outcome: the end where no writer is left,
// nothing yet where a pipe that does not wait is empty.
Outcome read_failed(DWORD error) {
  if (error == ERROR_BROKEN_PIPE) return {Outcome::end};
  if (error == ERROR_NO_DATA) return {Outcome::none_yet};
  // As the C runtime's _read reports these.
  return failure(error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE ? EBADF : EIO);
}

// ReadFile of a pipe: in message mode, a read shorter than the message
// gives ERROR_MORE_DATA, which is a read of what it returned, the rest of
// the message staying for the next. bytes; end; none_yet where a pipe that
// does not wait is empty; failed.
Outcome read_pipe(std::size_t n) {
  DWORD got = 0;
  if (ReadFile(standard_input(), block, static_cast<DWORD>(n), &got, nullptr) ||
      GetLastError() == ERROR_MORE_DATA)
    return got > 0 ? Outcome{Outcome::bytes, got} : Outcome{Outcome::end};
  return read_failed(GetLastError());
}

bool peek_worked = false;

}  // namespace

char* const block = peeked.bytes;

void set_up_streams() {
  // Bytes as the file or pipe holds them, Ctrl-Z and CR LF included, so that
  // what is given back or taken counts what was read.
  _setmode(0, _O_BINARY);
}

StandardStreams classify() {
  if (_isatty(0)) return {Input::terminal, false};
  switch (GetFileType(standard_input())) {
    case FILE_TYPE_DISK:
      return {Input::file, false};
    case FILE_TYPE_PIPE:  // a socket, or under Wine a Unix pipe, cannot be peeked into
      return {PeekNamedPipe(standard_input(), nullptr, 0, nullptr, nullptr, nullptr) ||
                      GetLastError() == ERROR_BROKEN_PIPE
                  ? Input::windows_pipe
                  : Input::byte_stream,
              false};
    default:
      return {Input::other, false};
  }
}

// What PeekNamedPipe asks of the pipe, FSCTL_PIPE_PEEK, but into the block:
// PeekNamedPipe has it filled into a buffer of its own and copies it out,
// which under Wine makes a peek cost more than a read.
Outcome peek(Input, std::size_t) {
  constexpr ULONG request = CTL_CODE(FILE_DEVICE_NAMED_PIPE, 3, METHOD_BUFFERED, FILE_READ_DATA);
  const auto more = static_cast<NTSTATUS>(0x80000005L);    // STATUS_BUFFER_OVERFLOW
  const auto broken = static_cast<NTSTATUS>(0xC000014BL);  // STATUS_PIPE_BROKEN
  // What a handle that cannot be peeked into answers.
  const NTSTATUS cannot[] = {static_cast<NTSTATUS>(0xC0000002L),   // STATUS_NOT_IMPLEMENTED
                             static_cast<NTSTATUS>(0xC000000DL),   // STATUS_INVALID_PARAMETER
                             static_cast<NTSTATUS>(0xC0000010L),   // STATUS_INVALID_DEVICE_REQUEST
                             static_cast<NTSTATUS>(0xC00000BBL)};  // STATUS_NOT_SUPPORTED
  constexpr ULONG_PTR head = offsetof(decltype(peeked), bytes);
  Patience patience;
  for (bool read_in_vain = false;; read_in_vain = true) {
    IO_STATUS_BLOCK io = {};
    const NTSTATUS status = NtFsControlFile(standard_input(), nullptr, nullptr, nullptr, &io,
                                            request, nullptr, 0, &peeked, sizeof peeked);
    if (status == broken) return {Outcome::end};  // no writer is left, and nothing is held
    if (status < 0 && status != more) {
      const bool refused =
          std::find(std::begin(cannot), std::end(cannot), status) != std::end(cannot);
      return refused && !peek_worked ? Outcome{Outcome::unsupported, 0, ENOSYS} : failure(EIO);
    }
    peek_worked = true;
    if (io.Information > head) return {Outcome::bytes, io.Information - head};
    // Nothing has come yet: a read of no bytes waits until something does,
    // and in message mode says so with ERROR_MORE_DATA. On a pipe that does
    // not wait it comes back at once, and the next look is after a sleep.
    if (read_in_vain) patience.wait();
    DWORD none = 0;
    if (ReadFile(standard_input(), block, 0, &none, nullptr) || GetLastError() == ERROR_MORE_DATA)
      continue;
    const Outcome failed = read_failed(GetLastError());
    if (failed.kind != Outcome::none_yet) return failed;
  }
}

// The take after a peek waits where another reader has emptied the pipe
// since, unless the pipe does not wait: PIPE_NOWAIT would change the handle
// for every process that shares it. At the end, nothing is taken, and the
// peek made next finds the end.
Outcome take_peeked(Input, std::size_t n) {
  const Outcome taken = read_pipe(n);
  return taken.kind == Outcome::end ? Outcome{Outcome::none_yet} : taken;
}

Outcome read_some(Input input, std::size_t n, std::size_t) {
  if (input == Input::windows_pipe || input == Input::byte_stream) {
    for (Patience patience;;) {
      const Outcome got = read_pipe(n);
      if (got.kind != Outcome::none_yet) return got;
      patience.wait();
    }
  }
  const int got = _read(0, block, static_cast<unsigned>(n));
  if (got < 0) return failure(errno);
  return got > 0 ? Outcome{Outcome::bytes, static_cast<std::size_t>(got)} : Outcome{Outcome::end};
}

Outcome give_back(std::size_t n) {
  return _lseeki64(0, -static_cast<long long>(n), SEEK_CUR) >= 0 ? Outcome{Outcome::bytes, n}
                                                                 : failure(errno);
}

Outcome write_some(int fd, const char* p, std::size_t n) {
  const int wrote = _write(fd, p, static_cast<unsigned>(n));
  if (wrote < 0) return failure(errno);
  return wrote > 0 ? Outcome{Outcome::bytes, static_cast<std::size_t>(wrote)} : failure(ENOSPC);
}

}  // namespace siedem
