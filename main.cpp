// siedem: asks for a whole number and tells whether its decimal notation
// contains the digit seven.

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
#include <unistd.h>
#endif

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// What standard input is looked at in, aligned as the kernel copies fastest.
// A look into a Windows pipe puts a head before the bytes.
constexpr std::size_t block_size = 1 << 19;
// What a plain formatted read asks for at a time, past a short number.
constexpr std::size_t plain_read = 4096;
#ifdef _WIN32
struct {
  ULONG state, held, messages, message_left;  // FILE_PIPE_PEEK_BUFFER's head
  char bytes[block_size];
} peeked;
char* const block = peeked.bytes;
#else
alignas(4096) char block[block_size];
#endif

// How standard input is looked at, chosen once at start-up. Where the input
// can give back what the number did not use, or can be looked at without
// taking, a run takes exactly the number; elsewhere what a plain read takes.
enum class Way {
  seek_back,  // a file: read, then seek back to just after the number
  tee,        // a Linux pipe or FIFO: copy it with tee, then take what the number used
  peek,       // a stream socket or a Windows pipe: peek, then take what the number used
  plain,      // anything else: read, no more at a time than a plain read
} way = Way::plain;

// Whether a look takes what it brings, so that what was looked at is what
// was taken.
bool looking_takes() { return way == Way::seek_back || way == Way::plain; }

// Waits until fd can be read or written; false if it cannot wait.
bool wait_until_ready(int fd, bool writing);

// Whether a call that failed may be made again: it was interrupted, or the
// stream is non-blocking and has now become ready.
bool again(int fd, bool writing) {
  if (errno == EINTR) return true;
  return (errno == EAGAIN || errno == EWOULDBLOCK) && wait_until_ready(fd, writing);
}

// The standard streams through the system's own calls: a C++ stream can
// neither look at input without taking it, nor take what one read brings
// without asking for more, nor say why a write failed.
//
// set_up_streams chooses the way. look brings into block what standard
// input holds, no more than `budget` bytes where looking takes them; 0 at
// the end of input, -1 on failure. take_some takes what was looked at,
// seek_back gives back what was read, write_some writes.
#ifdef _WIN32
HANDLE input;

void set_up_streams() {
  // Bytes as the file or pipe holds them, Ctrl-Z and CR LF included, so that
  // what is given back or taken counts what was looked at.
  _setmode(0, _O_BINARY);
  input = reinterpret_cast<HANDLE>(_get_osfhandle(0));
  const DWORD type = GetFileType(input);
  if (type == FILE_TYPE_DISK) {
    way = Way::seek_back;
  } else if (type == FILE_TYPE_PIPE &&
             (PeekNamedPipe(input, nullptr, 0, nullptr, nullptr, nullptr) ||
              GetLastError() == ERROR_BROKEN_PIPE)) {
    way = Way::peek;  // a Windows pipe; under Wine, a Unix pipe cannot be looked into
  }
}

long long read_some(char* p, std::size_t n) { return _read(0, p, static_cast<unsigned>(n)); }

// What PeekNamedPipe asks of the pipe, FSCTL_PIPE_PEEK, but into the block:
// PeekNamedPipe has it filled into a buffer of its own and copies it out,
// which under Wine makes a look cost more than a read.
long long look_into_pipe() {
  constexpr ULONG peek = CTL_CODE(FILE_DEVICE_NAMED_PIPE, 3, METHOD_BUFFERED, FILE_READ_DATA);
  const auto more = static_cast<NTSTATUS>(0x80000005L);    // STATUS_BUFFER_OVERFLOW
  const auto broken = static_cast<NTSTATUS>(0xC000014BL);  // STATUS_PIPE_BROKEN
  for (;;) {
    IO_STATUS_BLOCK io = {};
    const NTSTATUS status = NtFsControlFile(input, nullptr, nullptr, nullptr, &io, peek, nullptr, 0,
                                            &peeked, sizeof peeked);
    if (status == broken) return 0;  // no writer is left, and nothing is held
    if (status < 0 && status != more) return -1;
    const auto got = static_cast<long long>(io.Information - offsetof(decltype(peeked), bytes));
    if (got > 0) return got;
    // Nothing has come yet: a read of no bytes waits until something does.
    DWORD none = 0;
    if (!ReadFile(input, block, 0, &none, nullptr))
      return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
}

long long look(std::size_t budget) {
  if (way == Way::peek) {
    const long long got = look_into_pipe();
    if (got >= 0) return got;
    way = Way::plain;  // it cannot be looked into after all, and nothing was taken
  }
  return read_some(block, budget);
}

long long take_some(char* p, std::size_t n) { return read_some(p, n); }

bool seek_back(long long n) { return _lseeki64(0, -n, SEEK_CUR) >= 0; }

long long write_some(int fd, const char* p, std::size_t n) {
  return _write(fd, p, static_cast<unsigned>(n));
}

bool wait_until_ready(int, bool) { return false; }  // C runtime descriptors never are non-blocking
#else
#ifdef __linux__
// Where standard input is a pipe, a pipe of the program's own: tee copies
// into it what standard input holds without taking it.
int copy[2] = {-1, -1};
#endif

void set_up_streams() {
  // A file size limit then fails the write, which is reported, instead of
  // killing the program.
  std::signal(SIGXFSZ, SIG_IGN);
  const int flags = fcntl(0, F_GETFL);
  const bool readable = flags >= 0 && (flags & O_ACCMODE) != O_WRONLY;
  int type = 0;
  socklen_t size = sizeof type;
#ifdef __linux__
  // F_GETPIPE_SZ answers only for a pipe or a FIFO.
  if (readable && fcntl(0, F_GETPIPE_SZ) >= 0 && pipe2(copy, O_CLOEXEC) == 0) {
    way = Way::tee;
    return;
  }
#endif
  // Not datagram or packet sockets, whose reads take a whole record.
  if (readable && getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM)
    way = Way::peek;
  else if (lseek(0, 0, SEEK_CUR) >= 0)
    way = Way::seek_back;
}

long long read_some(char* p, std::size_t n) { return read(0, p, n); }

#ifdef __linux__
// Grows standard input's pipe and the program's own to 1 MiB where the
// system allows, never making either smaller: the writer then waits less
// and tee copies more at a time. Only for a long number, as every pipe
// grown counts against its user's share.
void grow_pipes() {
  static bool grown = false;
  if (grown) return;
  grown = true;
  for (const int fd : {0, copy[1]})
    if (fcntl(fd, F_GETPIPE_SZ) < (1 << 20)) fcntl(fd, F_SETPIPE_SZ, 1 << 20);
}

// Reads into p the n bytes that the program's own pipe holds; returns where
// the last read began, or -1. Where the writer sends packets (O_DIRECT), a
// read stops at the end of one, so the last read begins after 0.
long long read_held(char* p, std::size_t n) {
  std::size_t held = 0, last = 0;
  while (held < n) {
    const ssize_t got = read(copy[0], p + held, n - held);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    last = held;
    held += static_cast<std::size_t>(got);
  }
  return static_cast<long long>(last);
}

// Copies into block what standard input's pipe holds. tee gives 0 at the
// end of input, but also when another reader emptied the pipe between its
// look and its copy: the input has ended only once no writer is left.
long long look_into_pipe() {
  for (unsigned flags = 0;;) {
    const ssize_t got = tee(0, copy[1], block_size, flags);
    if (got > 0) {
      // Where the copy filled the block, its last packet may be cut short,
      // and taking that would drop the rest of it: it is left for the next
      // look.
      const long long last = read_held(block, static_cast<std::size_t>(got));
      if (last < 0) return -1;
      return last > 0 && got == block_size ? last : got;
    }
    if (got < 0) return -1;
    pollfd p = {0, POLLIN, 0};
    if (poll(&p, 1, 0) < 0) return -1;
    if ((p.revents & POLLIN) != 0) continue;
    if ((p.revents & POLLHUP) != 0 || flags != 0) return 0;
    // Neither: a tee that may not wait fails with EAGAIN, which is waited
    // for, while a writer is left, and gives 0 where none has come yet to a
    // FIFO opened without waiting.
    flags = SPLICE_F_NONBLOCK;
  }
}
#endif

long long look(std::size_t budget) {
  if (way == Way::peek) return recv(0, block, block_size, MSG_PEEK);
#ifdef __linux__
  if (way == Way::tee) {
    if (budget > plain_read) grow_pipes();  // the number has gone on past a look
    const long long got = look_into_pipe();
    if (got >= 0 || errno == EINTR || errno == EAGAIN) return got;
    // tee cannot serve here, and has taken nothing: read as elsewhere.
    close(copy[0]);
    close(copy[1]);
    copy[0] = copy[1] = -1;
    way = Way::plain;
  }
#endif
  return read_some(block, budget);
}

// Takes what was looked at. From a pipe, it is moved into the program's own
// and read from there: the writer then waits for no copy.
long long take_some(char* p, std::size_t n) {
#ifdef __linux__
  if (way == Way::tee) {
    const ssize_t moved = splice(0, nullptr, copy[1], nullptr, n, 0);
    return moved > 0 && read_held(p, static_cast<std::size_t>(moved)) < 0 ? -1 : moved;
  }
#endif
  return read_some(p, n);
}

bool seek_back(long long n) { return lseek(0, static_cast<off_t>(-n), SEEK_CUR) >= 0; }

long long write_some(int fd, const char* p, std::size_t n) { return write(fd, p, n); }

bool wait_until_ready(int fd, bool writing) {
  pollfd p = {fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0};
  return poll(&p, 1, -1) >= 0 || errno == EINTR;
}
#endif

// Takes from standard input the `used` bytes of the `got` looked at that the
// number used, and returns how many it took into block, or -1 on failure.
// Where looking took them, that is done; where it did not, the bytes taken
// are the ones looked at unless another reader took some first, and fewer
// if the input ended since.
long long take(long long used, long long got) {
  if (way == Way::plain) return got;
  if (way == Way::seek_back) return got == used || seek_back(got - used) ? used : -1;
  long long taken = 0;
  while (taken < used) {
    const long long n = take_some(block + taken, static_cast<std::size_t>(used - taken));
    if (n == 0) break;
    if (n < 0 && !again(0, false)) return -1;
    if (n > 0) taken += n;
  }
  return taken;
}

bool write_all(int fd, const char* text) {
  for (std::size_t left = std::strlen(text); left > 0;) {
    const long long n = write_some(fd, text, left);
    if (n < 0 && !again(fd, true)) return false;
    if (n > 0) {
      text += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  return true;
}

// What formatted input skips before a number: std::isspace in the "C" locale.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct Look {
  bool all_digits;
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
Look look_at(const char* p, const char* end) {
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
  // Long runs of digits are looked at in one vector pass; short pieces and
  // the one where the number ends, a character at a time.
  const Look look = end - p >= 64 ? look_at(p, end) : Look{false, false};
  if (look.all_digits) {
    number.seven = number.seven || look.seven;
    return end;
  }
  const char* const stop = std::find_if_not(p, end, is_digit);
  number.seven = number.seven || std::find(p, stop, '7') != stop;
  if (stop != end) number.stage = Number::done;
  return stop;
}

// Reads the number from standard input: looks at what has arrived, takes
// what the number used of it, and judges what it took. Where looking took
// it, that is what was looked at. Where looking took nothing, another
// reader may have taken some first, so the number is judged anew on what
// this run took, and ends only at a byte that a look found still there.
// Where looking takes, it takes no more at a time than a plain read, until
// the number has gone on past that; then twice as much each time. False if
// reading failed.
bool read_number(Number& number) {
  std::size_t budget = plain_read;
  while (number.stage != Number::done) {
    const long long got = look(budget);
    if (got == 0) return true;  // the input ended
    if (got < 0) {
      if (again(0, false)) continue;
      return false;
    }
    Number looked = number;
    const long long used = scan(looked, block, block + got) - block;
    const long long taken = take(used, got);
    if (taken < 0) return false;
    if (looking_takes() || used == 0) {
      number = looked;
    } else {
      scan(number, block, block + taken);
    }
    if (used == got) budget = std::min(budget * 2, block_size);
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
  set_up_streams();
  if (!write_all(1, "Wpisz dowolna liczbe: ")) return fail("cannot write standard output");
  Number number;
  if (!read_number(number)) return fail("cannot read standard input");
  if (!write_all(1, number.seven ? "Jest siedem." : "Nie ma siedem."))
    return fail("cannot write standard output");
  return 0;
}
