// SPDX-License-Identifier: MIT
//
// siedem: asks for a whole number, reads it from standard input as C++
// formatted input reads an integer, and tells whether its decimal notation
// contains the digit seven. Every digit counts, however many, and a sign
// hides none; a failed read or write is reported, never answered.
//
// Its rule: a run takes only what its number used, so that runs sharing one
// input take a number each. Where the input can give back or be peeked
// into (a file, a pipe, a socket), that is exactly the number, and on a TCP
// connection the blanks through its line end too, so that closing it is no
// reset. Elsewhere what a run takes past its number is bounded by the bytes
// the number used.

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
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// What standard input is, decided once at start-up. How it is read follows
// from this alone: a peek, which takes nothing, then a take of what the
// number used; or a read, which takes, of as much as ask() allows.
enum class Input {
  terminal,      // read: a line at a time, as the terminal gives it
  file,          // read, then the offset set back to just after the number
  pipe,          // Linux: peeked into with tee
  socket,        // a Unix stream socket: peeked into with MSG_PEEK
  tcp,           // the same, and the blanks through the number's line end taken too
  windows_pipe,  // peeked into with FSCTL_PIPE_PEEK
  records,       // datagrams, sequenced packets: read a whole record at a time
  byte_stream,   // cannot be peeked into: read a byte at a time while the number is short
  other,         // a device, or what cannot be read at all: read as a plain read does
} input = Input::other;

// Room for what standard input brings: reads past a short number and peeks
// ask for this much at most.
constexpr std::size_t block_size = 1 << 19;
// What a plain formatted read asks for at a time.
constexpr std::size_t plain_read = 4096;

// The system, as the rest of the program sees it. Calls on standard input
// return how many bytes they brought, 0 at the end of input, or -1 with
// errno saying why.
extern char* const block;                // block_size bytes, where input is brought to
Input set_up_streams();                  // what standard input is, made ready to be read
long long peek();                        // into block, what input holds: takes nothing
long long take(char* p, std::size_t n);  // at most n bytes into p, taken: after a peek or not
bool give_back(long long n);             // moves a file's offset n bytes back; false on an error
void grow_pipes(std::size_t so_far);     // grows the pipes once the number is long, on Linux
long long write_some(int fd, const char* p, std::size_t n);  // some of p to fd, or -1
bool wait_until_ready(int fd, bool writing);                 // false if it cannot wait

bool peeks() {
  return input == Input::pipe || input == Input::socket || input == Input::tcp ||
         input == Input::windows_pipe;
}

// A peek that the input turns out not to support has taken nothing: from
// then on it is read as a byte stream.
void stop_peeking() { input = Input::byte_stream; }

// What a read asks for once the number has used so_far bytes: a whole
// record; while the number is short, a byte from a byte stream and a plain
// read elsewhere; past that no more than the number has used, so that a run
// takes at most as much again past a long number.
std::size_t ask(std::size_t so_far) {
  if (input == Input::records) return block_size;
  if (so_far < plain_read) return input == Input::byte_stream ? 1 : plain_read;
  return std::min(so_far, block_size);
}

// What a failed call on fd comes to, by errno. A call that was interrupted,
// or found a non-blocking stream not ready and has waited, is made again.
// One that the input does not support has done nothing: a peek then turns
// into reads. Anything else is an error, on every kind of input.
enum class Failure { again, unsupported, error };

Failure sort_failure(int fd, bool writing) {
  if (errno == EINTR) return Failure::again;
  if (errno == EAGAIN || errno == EWOULDBLOCK)
    return wait_until_ready(fd, writing) ? Failure::again : Failure::error;
  if (errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOTSUP ||
      errno == ENOTSOCK || errno == EPERM)  // EPERM: a sandbox that forbids the call
    return Failure::unsupported;
  return Failure::error;
}

// What formatted input skips before a number: std::isspace in the "C" locale.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct Digits {
  bool all;
  bool seven;
};

// Whether [p, end) is all digits and whether it holds a 7, in one pass with
// no early exit, which the compiler turns into vector code. On x86-64 a copy
// for AVX2 is built beside it, where the compiler can, and chosen at start-up
// by an ifunc, which needs ELF and glibc's loader: with it a long number is
// read at about the speed of cat.
#if defined(__x86_64__) && defined(__ELF__) && defined(__GLIBC__) && defined(__has_attribute)
#if __has_attribute(target_clones)
__attribute__((target_clones("avx2", "default")))
#endif
#endif
Digits
digits_in(const char* p, const char* end) {
  // All are digits when the smallest and the largest byte are; a byte is a 7
  // when it xor '7' is 0.
  unsigned char low = 0xff, high = 0, seven = 0xff;
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    low = std::min(low, c);
    high = std::max(high, c);
    seven = std::min(seven, static_cast<unsigned char>(c ^ '7'));
  }
  return {low >= '0' && high <= '9', seven == 0};
}

// The number as formatted integer input reads it: blanks, an optional sign,
// then digits up to the first character that cannot go on.
struct Number {
  enum { blanks, digits, done } stage = blanks;
  bool seven = false;
};

// Follows the number through the next piece of input, [p, end); returns
// where the number ended in it, or end if the number may go on.
const char* scan(Number& number, const char* p, const char* end) {
  if (number.stage == Number::blanks) {
    p = std::find_if_not(p, end, is_blank);
    if (p == end) return end;
    if (*p == '+' || *p == '-') ++p;
    number.stage = Number::digits;
  }
  // Long runs of digits are checked in one vector pass; short pieces and
  // the one where the number ends, a character at a time.
  const Digits run = end - p >= 64 ? digits_in(p, end) : Digits{false, false};
  if (run.all) {
    number.seven = number.seven || run.seven;
    return end;
  }
  const char* const stop = std::find_if_not(p, end, is_digit);
  number.seven = number.seven || std::find(p, stop, '7') != stop;
  if (stop != end) number.stage = Number::done;
  return stop;
}

// Past a number on a TCP connection, from p: the blanks through its line
// end, as far as they have come. A line end left unread would turn the
// connection's close into a reset, which drops answers not yet sent.
// Blanks before anything else stay.
const char* through_line_end(const char* p, const char* end) {
  const char* const q = std::find_if(p, end, [](char c) { return c == '\n' || !is_blank(c); });
  if (q == end) return end;
  return *q == '\n' ? q + 1 : p;
}

// Takes the n bytes of what a peek found, fewer only where the input has
// ended since; -1 on an error.
long long take_peeked(long long n) {
  long long taken = 0;
  while (taken < n) {
    const long long got = take(block + taken, static_cast<std::size_t>(n - taken));
    if (got == 0) break;
    if (got < 0 && sort_failure(0, false) != Failure::again) return -1;
    if (got > 0) taken += got;
  }
  return taken;
}

// Reads the number from standard input: peeks at what has come and takes
// what the number used of it, or reads what ask() allows and gives back
// what a file can. Another reader may take bytes between a peek and a take,
// so after a peek the number is judged anew on the bytes this run took, and
// ends only at a byte that a peek found still there. False if reading
// failed, with errno saying why.
bool read_number(Number& number) {
  for (std::size_t so_far = 0; number.stage != Number::done;) {
    grow_pipes(so_far);
    const bool peeking = peeks();
    const long long got = peeking ? peek() : take(block, ask(so_far));
    if (got == 0) return true;  // the input ended
    if (got < 0) {
      const Failure failure = sort_failure(0, false);
      if (failure == Failure::unsupported && peeking) {
        stop_peeking();
      } else if (failure != Failure::again) {
        return false;
      }
      continue;
    }
    Number seen = number;
    const char* const end = scan(seen, block, block + got);
    long long used = end - block;
    if (input == Input::tcp && seen.stage == Number::done)
      used = through_line_end(end, block + got) - block;
    long long taken = got;
    if (peeking) {
      taken = take_peeked(used);
    } else if (input == Input::file && got > used) {
      taken = give_back(got - used) ? used : -1;
    }
    if (taken < 0) return false;
    if (!peeking || used == 0) {
      number = seen;  // what was read, or a byte still there that ends it
    } else {
      scan(number, block, block + taken);
    }
    so_far += static_cast<std::size_t>(taken);
  }
  return true;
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
  if (!read_number(number)) return fail("cannot read standard input");
  if (!write_all(1, number.seven ? "Jest siedem." : "Nie ma siedem."))
    return fail("cannot write standard output");
  return 0;
}

namespace {

#ifndef _WIN32
// ---- POSIX -----------------------------------------------------------------

alignas(4096) char bytes[block_size];  // aligned as the kernel copies fastest
char* const block = bytes;

#ifdef __linux__
// Where standard input is a pipe, a pipe of the program's own: tee copies
// into it what standard input holds without taking it.
int copy[2] = {-1, -1};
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

Input set_up_streams() {
  // A file size limit then fails the write, which is reported, instead of
  // killing the program.
  std::signal(SIGXFSZ, SIG_IGN);
  const int flags = fcntl(0, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY) return Input::other;  // the read says why
  if (isatty(0)) return Input::terminal;
#ifdef __linux__
  if (fcntl(0, F_GETPIPE_SZ) >= 0)  // answers only for a pipe or a FIFO
    return pipe2(copy, O_CLOEXEC) == 0 ? Input::pipe : Input::byte_stream;
#endif
  int type = 0;
  socklen_t size = sizeof type;
  if (getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &size) == 0) {
    if (type != SOCK_STREAM) return Input::records;
    if (!peeks_at_head()) return Input::byte_stream;
    sockaddr_storage address = {};
    size = sizeof address;
    const bool network = getsockname(0, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
                         (address.ss_family == AF_INET || address.ss_family == AF_INET6);
    return network ? Input::tcp : Input::socket;
  }
  if (lseek(0, 0, SEEK_CUR) >= 0) return Input::file;
  struct stat status = {};
  if (fstat(0, &status) == 0 && S_ISFIFO(status.st_mode)) return Input::byte_stream;
  return Input::other;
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
// pipe empty, such a try fails with EAGAIN, which is waited for. Only a FIFO
// that no writer has opened yet ends so, as a plain read ends there too.
long long peek_into_pipe() {
  constexpr int certain = 8;  // zeros in a row that no race gives
  for (int zeros = 0;;) {
    const ssize_t got = tee(0, copy[1], block_size, zeros > 0 ? SPLICE_F_NONBLOCK : 0);
    if (got > 0) return read_held(block, static_cast<std::size_t>(got)) ? got : -1;
    if (got < 0) return -1;
    pollfd p = {0, POLLIN, 0};
    if (poll(&p, 1, 0) < 0) return -1;
    if ((p.revents & POLLIN) != 0) continue;
    if ((p.revents & POLLHUP) != 0 || ++zeros == certain) return 0;
  }
}
#endif

long long peek() {
#ifdef __linux__
  if (input == Input::pipe) return peek_into_pipe();
#endif
  return recv(0, block, block_size, MSG_PEEK);
}

long long take(char* p, std::size_t n) {
#ifdef __linux__
  if (input == Input::pipe) {
    // Moved into the program's own pipe and read from there: the writer then
    // waits for no copy.
    const ssize_t moved = splice(0, nullptr, copy[1], nullptr, n, 0);
    return moved > 0 && !read_held(p, static_cast<std::size_t>(moved)) ? -1 : moved;
  }
#endif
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
  for (const int fd : {0, input == Input::pipe ? copy[1] : -1}) {
    const int size = fcntl(fd, F_GETPIPE_SZ);
    if (size >= 0 && size < (1 << 20)) fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  }
#else
  (void)so_far;
#endif
}

long long write_some(int fd, const char* p, std::size_t n) { return write(fd, p, n); }

bool wait_until_ready(int fd, bool writing) {
  pollfd p = {fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0};
  return poll(&p, 1, -1) >= 0 || errno == EINTR;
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

long long write_some(int fd, const char* p, std::size_t n) {
  return _write(fd, p, static_cast<unsigned>(n));
}

bool wait_until_ready(int, bool) { return false; }  // C runtime descriptors never are non-blocking
#endif

}  // namespace
