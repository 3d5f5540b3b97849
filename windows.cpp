// SPDX-License-Identifier: MIT
//
// The system on Windows: the C runtime's descriptors, and Windows pipes
// peeked into as PeekNamedPipe does. No connection is recognised here.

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

// A failed ReadFile, as a read's result.
long long read_failed(DWORD error) {
  if (error == ERROR_BROKEN_PIPE) return 0;  // no writer is left
  // As the C runtime's _read reports these.
  errno = error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE ? EBADF : EIO;
  return -1;
}

}  // namespace

char* const block = peeked.bytes;

void set_up_streams() {
  // Bytes as the file or pipe holds them, Ctrl-Z and CR LF included, so that
  // what is given back or taken counts what was read.
  _setmode(0, _O_BINARY);
}

Streams classify() {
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

bool can_peek(Input) { return true; }

// What PeekNamedPipe asks of the pipe, FSCTL_PIPE_PEEK, but into the block:
// PeekNamedPipe has it filled into a buffer of its own and copies it out,
// which under Wine makes a peek cost more than a read.
long long peek(Input) {
  constexpr ULONG request = CTL_CODE(FILE_DEVICE_NAMED_PIPE, 3, METHOD_BUFFERED, FILE_READ_DATA);
  const auto more = static_cast<NTSTATUS>(0x80000005L);    // STATUS_BUFFER_OVERFLOW
  const auto broken = static_cast<NTSTATUS>(0xC000014BL);  // STATUS_PIPE_BROKEN
  // What a handle that cannot be peeked into answers.
  const NTSTATUS cannot[] = {static_cast<NTSTATUS>(0xC0000002L),   // STATUS_NOT_IMPLEMENTED
                             static_cast<NTSTATUS>(0xC000000DL),   // STATUS_INVALID_PARAMETER
                             static_cast<NTSTATUS>(0xC0000010L),   // STATUS_INVALID_DEVICE_REQUEST
                             static_cast<NTSTATUS>(0xC00000BBL)};  // STATUS_NOT_SUPPORTED
  constexpr ULONG_PTR head = offsetof(decltype(peeked), bytes);
  for (;;) {
    IO_STATUS_BLOCK io = {};
    const NTSTATUS status = NtFsControlFile(standard_input(), nullptr, nullptr, nullptr, &io,
                                            request, nullptr, 0, &peeked, sizeof peeked);
    if (status == broken) return 0;  // no writer is left, and nothing is held
    if (status < 0 && status != more) {
      errno = std::find(std::begin(cannot), std::end(cannot), status) != std::end(cannot) ? ENOSYS
                                                                                          : EIO;
      return -1;
    }
    if (io.Information > head) return static_cast<long long>(io.Information - head);
    // Nothing has come yet: a read of no bytes waits until something does,
    // and in message mode says so with ERROR_MORE_DATA.
    DWORD none = 0;
    if (!ReadFile(standard_input(), block, 0, &none, nullptr) && GetLastError() != ERROR_MORE_DATA)
      return read_failed(GetLastError());
  }
}

// A pipe is read with ReadFile: in message mode, a read shorter than the
// message gives ERROR_MORE_DATA, which is a read of what it returned, the
// rest of the message staying for the next. A take after a peek waits where
// another reader has emptied the pipe since: PIPE_NOWAIT would change the
// handle for every process that shares it.
long long take(Input input, char* p, std::size_t n) {
  if (input != Input::windows_pipe && input != Input::byte_stream)
    return _read(0, p, static_cast<unsigned>(n));
  DWORD got = 0;
  if (ReadFile(standard_input(), p, static_cast<DWORD>(n), &got, nullptr)) return got;
  return GetLastError() == ERROR_MORE_DATA ? got : read_failed(GetLastError());
}

bool give_back(long long n) { return _lseeki64(0, -n, SEEK_CUR) >= 0; }

void grow_pipes(std::size_t) {}

// Called only on a connection, which is never one here.
long long held() { return 0; }
long long drop(std::size_t) { return 0; }
int wait_for_input(int) { return 0; }
long long now_ms() { return static_cast<long long>(GetTickCount64()); }

long long write_some(int fd, const char* p, std::size_t n) {
  return _write(fd, p, static_cast<unsigned>(n));
}

// The C runtime's descriptors never are non-blocking.
bool wait_if_nonblocking(int, bool) { return false; }

}  // namespace siedem
