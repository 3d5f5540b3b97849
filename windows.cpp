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

// What a peek into a pipe fills: a head, then the bytes, which the peek
// then copies into the caller's buffer.
struct {
  ULONG state, held, messages, message_left;  // FILE_PIPE_PEEK_BUFFER's head
  char bytes[block_size];
} peek_reply;

HANDLE standard_input() { return reinterpret_cast<HANDLE>(_get_osfhandle(0)); }

Outcome failure(int reason) { return {Outcome::failed, 0, reason}; }

// A read of a pipe in PIPE_NOWAIT mode that finds nothing fails at once,
// with ERROR_NO_DATA, and no call can wait on such a pipe. So it is looked
// at again after a sleep that grows to 50 ms: at most 20 times a second
// while nothing comes.
class Patience {
 public:
  void wait() {
    Sleep(ms_);
    ms_ = std::min<DWORD>(ms_ * 2, 50);
  }

 private:
  DWORD ms_ = 1;
};

// What a failed ReadFile means for a read: the end where no writer is
// left; none_yet where a pipe that does not wait is empty; else an error,
// as the C runtime's _read reports it.
Outcome read_failed(DWORD error) {
  if (error == ERROR_BROKEN_PIPE) return {Outcome::end};
  if (error == ERROR_NO_DATA) return {Outcome::none_yet};
  return failure(error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE ? EBADF : EIO);
}

// Reads a pipe with ReadFile. In message mode, a read shorter than the
// message gives ERROR_MORE_DATA: it returned what it read, and the rest of
// the message stays for the next read. Returns bytes; end; none_yet where
// a pipe that does not wait is empty; failed.
Outcome read_pipe(char* buffer, std::size_t n) {
  DWORD got = 0;
  if (ReadFile(standard_input(), buffer, static_cast<DWORD>(n), &got, nullptr) ||
      GetLastError() == ERROR_MORE_DATA)
    return got > 0 ? Outcome{Outcome::bytes, got} : Outcome{Outcome::end};
  return read_failed(GetLastError());
}

Refusable peeks_here;

}  // namespace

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

// Peeks with the request that PeekNamedPipe makes, FSCTL_PIPE_PEEK, into
// a reply of its own that is made once: PeekNamedPipe allocates one at
// every call, which under Wine made a peek cost more than a read.
Outcome peek(Input, char* buffer, std::size_t n) {
  constexpr ULONG request = CTL_CODE(FILE_DEVICE_NAMED_PIPE, 3, METHOD_BUFFERED, FILE_READ_DATA);
  const auto more = static_cast<NTSTATUS>(0x80000005L);    // STATUS_BUFFER_OVERFLOW
  const auto broken = static_cast<NTSTATUS>(0xC000014BL);  // STATUS_PIPE_BROKEN
  // What a handle that cannot be peeked into answers.
  const NTSTATUS cannot[] = {static_cast<NTSTATUS>(0xC0000002L),   // STATUS_NOT_IMPLEMENTED
                             static_cast<NTSTATUS>(0xC000000DL),   // STATUS_INVALID_PARAMETER
                             static_cast<NTSTATUS>(0xC0000010L),   // STATUS_INVALID_DEVICE_REQUEST
                             static_cast<NTSTATUS>(0xC00000BBL)};  // STATUS_NOT_SUPPORTED
  constexpr ULONG_PTR head = offsetof(decltype(peek_reply), bytes);
  const auto asked = static_cast<ULONG>(head + std::min(n, block_size));
  Patience patience;
  for (bool read_in_vain = false;; read_in_vain = true) {
    IO_STATUS_BLOCK io = {};
    const NTSTATUS status = NtFsControlFile(standard_input(), nullptr, nullptr, nullptr, &io,
                                            request, nullptr, 0, &peek_reply, asked);
    if (status == broken) return {Outcome::end};  // no writer is left, and nothing is held
    if (status < 0 && status != more) {
      const bool refused =
          std::find(std::begin(cannot), std::end(cannot), status) != std::end(cannot);
      return peeks_here.failed(refused ? ENOSYS : EIO, refused);
    }
    const Outcome seen =
        peeks_here.worked({Outcome::bytes, io.Information - std::min(io.Information, head)});
    if (seen.count > 0) {
      std::copy(peek_reply.bytes, peek_reply.bytes + seen.count, buffer);
      return seen;
    }
    // Nothing has come yet. A read of no bytes waits until something does,
    // and in message mode says so with ERROR_MORE_DATA. On a pipe that does
    // not wait it comes back at once, and the next look comes after a sleep.
    if (read_in_vain) patience.wait();
    DWORD none = 0;
    if (ReadFile(standard_input(), buffer, 0, &none, nullptr) || GetLastError() == ERROR_MORE_DATA)
      continue;
    const Outcome failed = read_failed(GetLastError());
    if (failed.kind != Outcome::none_yet) return failed;
  }
}

// Another reader may empty the pipe between the peek and the take. Then the
// take waits, unless the pipe does not wait: PIPE_NOWAIT would change the
// handle for every process that shares it. At the end, the take takes
// nothing, and the peek made next finds the end.
Outcome take_peeked(Input, char* buffer, std::size_t n) {
  const Outcome taken = read_pipe(buffer, n);
  return taken.kind == Outcome::end ? Outcome{Outcome::none_yet} : taken;
}

Outcome read_some(Input input, char* buffer, std::size_t n) {
  if (input == Input::windows_pipe || input == Input::byte_stream) {
    for (Patience patience;;) {
      const Outcome got = read_pipe(buffer, n);
      if (got.kind != Outcome::none_yet) return got;
      patience.wait();
    }
  }
  const int got = _read(0, buffer, static_cast<unsigned>(n));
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
