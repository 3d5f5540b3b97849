// SPDX-License-Identifier: MIT
//
// siedem: asks for a whole number, reads it from standard input as C++
// formatted input reads an integer, and tells whether its decimal notation
// contains the digit seven. Every digit counts, however many, and a sign
// hides none; a failed read or write is reported, never answered.
//
// Its rule: a run takes only what its number used, so that runs sharing one
// input take a number each. Where the input can give back or be peeked
// into (a file, a pipe, a socket), that is exactly the number. Elsewhere
// what a run takes past its number is bounded by the bytes the number used.
// A connection that also carries the answers, as a service is given its
// client, has what else has come dropped before the answer, so that its
// close is no reset.

// Before any header: 64-bit file offsets on 32-bit systems too, so that a
// seek back works past 2 GiB; and, on Linux, its own calls such as tee.
#define _FILE_OFFSET_BITS 64
#if defined(__linux__) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE 1
#endif

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>
#else
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "core.h"

namespace {

using namespace siedem;

Input input = Input::other;
// Standard input is a connection that standard output is too.
bool connection = false;

// The system, as the rest of the program sees it. Calls on standard input
// return how many bytes they brought, 0 at the end of input, or -1 with
// errno saying why.
extern char* const block;                // block_size bytes, where input is brought to
Input set_up_streams();                  // what standard input is, made ready; sets connection
long long peek();                        // into block, what input holds once it holds some
long long take(char* p, std::size_t n);  // at most n bytes; after a peek, without waiting
bool give_back(long long n);             // moves a file's offset n bytes back; false on an error
void grow_pipes(std::size_t so_far);     // grows the pipes once the number is long, on Linux
long long drop(std::size_t n);  // at most n bytes that have come, without waiting; 0 at the end
int wait_for_input(int ms);     // >0 once input has come within ms milliseconds, 0 if not
long long input_held();         // how many bytes input holds now, or -1
long long write_some(int fd, const char* p, std::size_t n);  // some of p to fd, or -1
bool wait_if_nonblocking(int fd, bool writing);  // false where fd blocks, or it cannot wait

// A peek that the input turns out not to support has taken nothing: from
// then on it is read as a byte stream.
void stop_peeking() { input = Input::byte_stream; }

// Whether a call that failed so is one that this system or this input
// does not support, and so has done nothing.
bool unsupported(int error) {
  return error == ENOSYS || error == EINVAL || error == EOPNOTSUPP || error == ENOTSUP ||
         error == ENOTSOCK || error == EPERM;  // EPERM: a sandbox that forbids the call
}

// What a failed call on fd comes to, by errno. A call that was interrupted,
// or found a non-blocking stream not ready and has waited, is made again;
// EAGAIN where fd blocks is a timeout that the caller set. One that is not
// supported has done nothing, which only a caller that has not yet seen it
// work may take as such. Anything else is an error, on every kind of input.
enum class Failure { again, unsupported, error };

Failure sort_failure(int fd, bool writing) {
  if (errno == EINTR) return Failure::again;
  if (errno == EAGAIN || errno == EWOULDBLOCK)
    return wait_if_nonblocking(fd, writing) ? Failure::again : Failure::error;
  return unsupported(errno) ? Failure::unsupported : Failure::error;
}

// Takes up to n bytes of what a peek found, in one call that does not
// wait: fewer, or none, where another reader has taken some since, so that
// the run then waits only for bytes its number still needs. -1 on an error.
long long take_peeked(long long n) {
  for (;;) {
    const long long got = take(block, static_cast<std::size_t>(n));
    if (got >= 0) return got;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) return -1;
  }
}

// Reads the number from standard input: peeks at what has come and takes
// what the number used of it, or reads what ask() allows and gives back
// what a file can; `past` gets how many bytes it took past the number, as a
// read of a whole record does. Another reader may take bytes between a peek
// and a take, so after a peek the number is judged anew on the bytes this
// run took, and may end at one of them. False if reading failed, with errno
// saying why.
bool read_number(Number& number, std::size_t& past) {
  bool peeked = false;  // once a peek has worked, the input supports it
  for (std::size_t so_far = 0; number.stage != Number::done;) {
    grow_pipes(so_far);
    const bool peeking = peeks(input);
    const long long got = peeking ? peek() : take(block, ask(input, so_far));
    if (got == 0) return true;  // the input ended
    if (got < 0) {
      const Failure failure = sort_failure(0, false);
      if (failure == Failure::unsupported && peeking && !peeked) {
        stop_peeking();
      } else if (failure != Failure::again) {
        return false;
      }
      continue;
    }
    peeked = peeked || peeking;
    Number seen = number;
    const long long used = scan(seen, block, block + got) - block;
    long long taken = got;
    if (peeking) {
      taken = used > 0 ? take_peeked(used) : 0;
    } else if (input == Input::file && got > used) {
      taken = give_back(got - used) ? used : -1;
    }
    if (taken < 0) return false;
    if (!peeking || used == 0) {
      number = seen;  // what was read, or a byte still there that ends it
      past = static_cast<std::size_t>(taken - used);
    } else {
      scan(number, block, block + taken);
    }
    so_far += static_cast<std::size_t>(taken);
  }
  return true;
}

// On a connection that carries the answers, drops what its client has sent
// by now, without waiting, until `enough` bytes are gone in all or at
// drop_limit; it reads at least once, which finds the client's end. Closing
// a TCP connection with bytes unread resets it (RFC 1122, 4.2.2.13), and
// Linux resets a Unix socket so too: the reset throws away the answer not
// yet sent. False if reading failed, with errno saying why.
bool drop_until(Dropped& dropped, std::size_t enough) {
  do {
    const std::size_t n = drop_ask(dropped.bytes);
    if (n == 0) return true;
    const long long got = drop(n);
    if (got > 0) {
      dropped.bytes += static_cast<std::size_t>(got);
    } else if (got == 0) {
      dropped.ended = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return true;  // nothing more has come
    } else if (errno != EINTR) {
      return false;
    }
  } while (!dropped.ended && dropped.bytes < enough);
  return true;
}

// Before the answer, what has come by then, and no more: the answer waits
// for no client, however fast it sends.
bool drop_what_has_come(Dropped& dropped) {
  const long long held = input_held();
  return held >= 0 && drop_until(dropped, dropped.bytes + static_cast<std::size_t>(held));
}

// Once the answer has gone, drops what a client still sending sends as it
// comes, until it ends, is silent for linger_silence_ms, linger_ms have
// passed or drop_limit is reached, as nginx's lingering close does: the
// close is then no reset, and the run ends soon whatever the client does.
// A failure ends it too, the answer having gone.
void drain(Dropped& dropped) {
  using clock = std::chrono::steady_clock;
  const clock::time_point until = clock::now() + std::chrono::milliseconds(linger_ms);
  while (drop_until(dropped, drop_limit) && !dropped.ended && drop_ask(dropped.bytes) > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
    if (left <= 0 ||
        wait_for_input(static_cast<int>(std::min<long long>(left, linger_silence_ms))) <= 0)
      return;
  }
}

bool write_all(int fd, const char* text) {
  for (std::size_t left = std::strlen(text); left > 0;) {
    const long long n = write_some(fd, text, left);
    if (n < 0 && sort_failure(fd, true) != Failure::again) return false;
    if (n > 0) {
      text += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  return true;
}

// One line on standard error, with the reason that the failed call left in
// errno; written at once, so that it stays whole.
int fail(const char* what) {
  char line[256];
  std::snprintf(line, sizeof line, "siedem: %s: %s\n", what, std::strerror(errno));
  write_all(2, line);
  return 1;
}

}  // namespace

int main() {
  input = set_up_streams();
  if (!write_all(1, "Wpisz dowolna liczbe: ")) return fail("cannot write standard output");
  Number number;
  Dropped dropped;  // past the number, by the read of it too
  if (!read_number(number, dropped.bytes) || (connection && !drop_what_has_come(dropped)))
    return fail("cannot read standard input");
  if (!write_all(1, number.seven ? "Jest siedem." : "Nie ma siedem."))
    return fail("cannot write standard output");
  if (connection && still_sending(dropped)) drain(dropped);
  return 0;
}

namespace {

#ifndef _WIN32
// ---- POSIX -----------------------------------------------------------------

alignas(4096) char bytes[block_size];  // aligned as the kernel copies fastest
char* const block = bytes;

// The one wait: what of `events` fd shows within ms milliseconds (-1: as
// long as it takes), 0 if nothing by then, -1 on a failure with errno saying
// why. A signal does not cut the wait short.
int await(int fd, short events, int ms) {
  using clock = std::chrono::steady_clock;
  const clock::time_point until = clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    pollfd p = {fd, events, 0};
    const int ready = poll(&p, 1, ms);
    if (ready >= 0) return ready > 0 ? p.revents : 0;
    if (errno != EINTR) return -1;
    if (ms > 0)
      ms = static_cast<int>(std::max<long long>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count()));
  }
}

#ifdef __linux__
// Where standard input is a pipe, a pipe of the program's own: tee copies
// into it what standard input holds without taking it.
int copy[] = {-1, -1};
#endif

// Whether a peek at a stream socket sees its head: where Linux's SO_PEEK_OFF
// is on, each peek begins where the last one ended.
bool peeks_at_head() {
#ifdef SO_PEEK_OFF
  int offset = -1;
  socklen_t size = sizeof offset;
  return getsockopt(0, SOL_SOCKET, SO_PEEK_OFF, &offset, &size) != 0 || offset < 0;
#else
  return true;
#endif
}

// Whether descriptors a and b are the same open socket, as a service's
// client is both its standard input and output.
bool same_socket(int a, int b) {
  struct stat x = {}, y = {};
  return fstat(a, &x) == 0 && fstat(b, &y) == 0 && S_ISSOCK(x.st_mode) && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

Input set_up_streams() {
  // A file size limit then fails the write, which is reported, instead of
  // killing the program.
  std::signal(SIGXFSZ, SIG_IGN);
  if (isatty(0)) return Input::terminal;
#ifdef __linux__
  if (fcntl(0, F_GETPIPE_SZ) >= 0)  // answers only for a pipe or a FIFO
    return pipe2(copy, O_CLOEXEC) == 0 ? Input::pipe : Input::byte_stream;
#endif
  int type = 0;
  socklen_t size = sizeof type;
  if (getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &size) == 0) {
    // Connections only: a datagram socket has no close that could reset.
    connection = (type == SOCK_STREAM || type == SOCK_SEQPACKET) && same_socket(0, 1);
    if (type != SOCK_STREAM) return Input::records;
    return peeks_at_head() ? Input::socket : Input::byte_stream;
  }
  if (lseek(0, 0, SEEK_CUR) >= 0) return Input::file;
  struct stat status = {};
  if (fstat(0, &status) == 0 && S_ISFIFO(status.st_mode)) return Input::byte_stream;
  return Input::other;  // a device, or what cannot be read: the read says why
}

#ifdef __linux__
// Reads into p the n bytes that the program's own pipe holds.
bool read_held(char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = read(copy[0], p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;  // the copy lost bytes that tee said it holds
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// tee gives 0 at the end of input, but also when another reader has just
// emptied the pipe. So the input has ended only once no writer is left, or
// when tries that may not wait keep giving 0: with a writer left and the
// pipe empty, such a try fails with EAGAIN, and a tee that waits follows. Only a FIFO
// that no writer has opened yet ends so, as a plain read ends there too.
long long peek_into_pipe() {
  constexpr int certain = 8;  // zeros in a row that no race gives
  for (int zeros = 0;;) {
    const ssize_t got = tee(0, copy[1], block_size, zeros > 0 ? SPLICE_F_NONBLOCK : 0);
    if (got > 0) return read_held(block, static_cast<std::size_t>(got)) ? got : -1;
    if (got < 0) {
      if (errno != EAGAIN || zeros == 0) return -1;
      zeros = 0;  // empty, with a writer left: a waiting tee waits for it
      continue;
    }
    const int events = await(0, POLLIN, 0);
    if (events < 0) return -1;
    if ((events & POLLIN) != 0) continue;
    if ((events & POLLHUP) != 0 || ++zeros == certain) return 0;
  }
}
#endif

// A peek that does not wait returns what has come, where one that waits
// would wait for a low-water mark (SO_RCVLOWAT) that a number's last bytes
// may never reach; it waits only where nothing has come.
long long peek() {
#ifdef __linux__
  if (input == Input::pipe) return peek_into_pipe();
#endif
  const ssize_t got = recv(0, block, block_size, MSG_PEEK | MSG_DONTWAIT);
  if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return got;
  return recv(0, block, block_size, MSG_PEEK);
}

long long take(char* p, std::size_t n) {
#ifdef __linux__
  // Moved into the program's own pipe and read from there: the writer then
  // waits for no copy. Where splice is not supported, a plain read takes
  // the same bytes; once it has worked, a failure is an error.
  static enum { untried, moves, reads } splice_here = untried;
  if (input == Input::pipe && splice_here != reads) {
    const ssize_t got = splice(0, nullptr, copy[1], nullptr, n, SPLICE_F_NONBLOCK);
    if (got >= 0) {
      splice_here = moves;
      return got > 0 && !read_held(p, static_cast<std::size_t>(got)) ? -1 : got;
    }
    if (splice_here == moves || !unsupported(errno)) return -1;
    splice_here = reads;
  }
#endif
  if (input == Input::socket) return recv(0, p, n, MSG_DONTWAIT);
  return read(0, p, n);
}

bool give_back(long long n) { return lseek(0, static_cast<off_t>(-n), SEEK_CUR) >= 0; }

// Once a number has used more than a pipe holds unless grown, standard
// input's pipe and the program's own grow to 1 MiB where the system allows,
// never smaller: the writer then waits less and tee copies more at a time.
// Not sooner, as every pipe grown counts against its user's share.
void grow_pipes(std::size_t so_far) {
#ifdef __linux__
  constexpr std::size_t usual_pipe = 1 << 16;
  static bool grown = false;
  if (grown || so_far <= usual_pipe) return;
  grown = true;
  constexpr int grown_pipe = 1 << 20;
  // What is no pipe answers -1, and its F_SETPIPE_SZ fails, doing nothing.
  for (const int fd : {0, input == Input::pipe ? copy[1] : -1})
    if (fcntl(fd, F_GETPIPE_SZ) < grown_pipe) fcntl(fd, F_SETPIPE_SZ, grown_pipe);
#else
  (void)so_far;
#endif
}

// Whether a 0 from recv is the client's end: it has shut its side and
// nothing is left. On a seqpacket socket a 0 is also an empty record, which
// may have more behind it. 1 or 0, or -1 on a failure.
int ended() {
#ifdef POLLRDHUP
  const int events = await(0, POLLRDHUP, 0);
  int left = 0;
  if (events <= 0) return events;
  return ioctl(0, FIONREAD, &left) == 0 ? left == 0 : -1;
#else
  return 1;
#endif
}

long long drop(std::size_t n) {
  for (;;) {
    const ssize_t got = recv(0, block, n, MSG_DONTWAIT);
    const int end = got == 0 ? ended() : 1;
    if (end != 0) return end > 0 ? got : -1;
  }
}

int wait_for_input(int ms) { return await(0, POLLIN, ms); }

long long input_held() {
  int held = 0;
  return ioctl(0, FIONREAD, &held) == 0 ? held : -1;
}

long long write_some(int fd, const char* p, std::size_t n) { return write(fd, p, n); }

// A descriptor that cannot be asked (-1) is waited on too: poll finds it
// ready at once, and the call made again says why it fails.
bool wait_if_nonblocking(int fd, bool writing) {
  if ((fcntl(fd, F_GETFL) & O_NONBLOCK) == 0) return false;
  return await(fd, writing ? POLLOUT : POLLIN, -1) > 0;
}

#else
// ---- Windows ---------------------------------------------------------------

// A peek into a pipe fills a head, then the bytes, which land in block.
struct {
  ULONG state, held, messages, message_left;  // FILE_PIPE_PEEK_BUFFER's head
  char bytes[block_size];
} peeked;
char* const block = peeked.bytes;
HANDLE handle;  // standard input's

Input set_up_streams() {
  // Bytes as the file or pipe holds them, Ctrl-Z and CR LF included, so that
  // what is given back or taken counts what was read.
  _setmode(0, _O_BINARY);
  handle = reinterpret_cast<HANDLE>(_get_osfhandle(0));
  if (_isatty(0)) return Input::terminal;
  switch (GetFileType(handle)) {
    case FILE_TYPE_DISK:
      return Input::file;
    case FILE_TYPE_PIPE:  // a socket, or under Wine a Unix pipe, cannot be peeked into
      return PeekNamedPipe(handle, nullptr, 0, nullptr, nullptr, nullptr) ||
                     GetLastError() == ERROR_BROKEN_PIPE
                 ? Input::windows_pipe
                 : Input::byte_stream;
    default:
      return Input::other;
  }
}

// A failed ReadFile, as a read's result.
long long read_failed(DWORD error) {
  if (error == ERROR_BROKEN_PIPE) return 0;  // no writer is left
  // As the C runtime's _read reports these.
  errno = error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE ? EBADF : EIO;
  return -1;
}

// What PeekNamedPipe asks of the pipe, FSCTL_PIPE_PEEK, but into the block:
// PeekNamedPipe has it filled into a buffer of its own and copies it out,
// which under Wine makes a peek cost more than a read.
long long peek() {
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
    const NTSTATUS status = NtFsControlFile(handle, nullptr, nullptr, nullptr, &io, request,
                                            nullptr, 0, &peeked, sizeof peeked);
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
    if (!ReadFile(handle, block, 0, &none, nullptr) && GetLastError() != ERROR_MORE_DATA)
      return read_failed(GetLastError());
  }
}

// A pipe is read with ReadFile: in message mode, a read shorter than the
// message gives ERROR_MORE_DATA, which is a read of what it returned, the
// rest of the message staying for the next.
long long take(char* p, std::size_t n) {
  if (input != Input::windows_pipe && input != Input::byte_stream)
    return _read(0, p, static_cast<unsigned>(n));
  DWORD got = 0;
  if (ReadFile(handle, p, static_cast<DWORD>(n), &got, nullptr)) return got;
  return GetLastError() == ERROR_MORE_DATA ? got : read_failed(GetLastError());
}

bool give_back(long long n) { return _lseeki64(0, -n, SEEK_CUR) >= 0; }

void grow_pipes(std::size_t) {}

// No connection is recognised here.
long long drop(std::size_t) { return 0; }
int wait_for_input(int) { return 0; }
long long input_held() { return 0; }

long long write_some(int fd, const char* p, std::size_t n) {
  return _write(fd, p, static_cast<unsigned>(n));
}

bool wait_if_nonblocking(int, bool) {
  return false;
}  // C runtime descriptors never are non-blocking
#endif

}  // namespace
