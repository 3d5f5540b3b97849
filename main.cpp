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
// taking, a run takes exactly the number; elsewhere it reads, and takes
// what it read.
enum class Way {
  seek_back,  // a file: read, then seek back to just after the number
  tee,        // a Linux pipe or FIFO: copy it with tee, then take what the number used
  peek,       // a stream socket or a Windows pipe: peek, then take what the number used
  plain,      // anything else: read
} way = Way::plain;

// Also settled at start-up, for the plain way: whether a read shorter than
// a record drops the rest of it (datagram and sequenced-packet sockets); and
// whether the input is a byte stream that cannot be looked into, such as a
// pipe on macOS, where only reads of one byte leave what follows a short
// number.
bool records = false;
bool byte_stream = false;

// What a read that takes asks for, once the number has used `used` bytes:
// a whole record; while the number is short, one byte from a byte stream and
// a plain read elsewhere; then no more than the number has used, so that a
// run takes at most as much again past a long number.
std::size_t budget(std::size_t used) {
  if (records) return block_size;
  if (used < plain_read) return byte_stream ? 1 : plain_read;
  return std::min(used, block_size);
}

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
// input holds, where looking takes no more than the budget for a number that
// has used `used` bytes; 0 at the end of input, -1 on failure. take_some
// takes what was looked at, seek_back gives back what was read, write_some
// writes.
#ifdef _WIN32
HANDLE input;
bool pipe_input = false;  // read with ReadFile, which can tell a message's rest

void set_up_streams() {
  // Bytes as the file or pipe holds them, Ctrl-Z and CR LF included, so that
  // what is given back or taken counts what was looked at.
  _setmode(0, _O_BINARY);
  input = reinterpret_cast<HANDLE>(_get_osfhandle(0));
  const DWORD type = GetFileType(input);
  if (type == FILE_TYPE_DISK) {
    way = Way::seek_back;
  } else if (type == FILE_TYPE_PIPE) {
    pipe_input = true;
    if (PeekNamedPipe(input, nullptr, 0, nullptr, nullptr, nullptr) ||
        GetLastError() == ERROR_BROKEN_PIPE) {
      way = Way::peek;
    } else {
      byte_stream = true;  // a socket, or under Wine a Unix pipe: no peeking
    }
  }
}

// A pipe is read with ReadFile: in message mode, a read shorter than the
// message gives ERROR_MORE_DATA, which is a read of what it returned, the
// rest of the message staying for the next.
long long read_some(char* p, std::size_t n) {
  if (!pipe_input) return _read(0, p, static_cast<unsigned>(n));
  DWORD got = 0;
  if (ReadFile(input, p, static_cast<DWORD>(n), &got, nullptr)) return got;
  switch (GetLastError()) {
    case ERROR_MORE_DATA:
      return got;
    case ERROR_BROKEN_PIPE:  // no writer is left
      return 0;
    case ERROR_ACCESS_DENIED:  // as the C runtime's _read reports these
    case ERROR_INVALID_HANDLE:
      errno = EBADF;
      return -1;
    default:
      errno = EIO;
      return -1;
  }
}

// What PeekNamedPipe asks of the pipe, FSCTL_PIPE_PEEK, but into the block:
// PeekNamedPipe has it filled into a buffer of its own and copies it out,
// which under Wine makes a look cost more than a read.
long long look_into_pipe() {
  constexpr ULONG peek = CTL_CODE(FILE_DEVICE_NAMED_PIPE, 3, METHOD_BUFFERED, FILE_READ_DATA);
  const auto more = static_cast<NTSTATUS>(0x80000005L);    // STATUS_BUFFER_OVERFLOW
  const auto broken = static_cast<NTSTATUS>(0xC000014BL);  // STATUS_PIPE_BROKEN
  constexpr ULONG_PTR head = offsetof(decltype(peeked), bytes);
  for (;;) {
    IO_STATUS_BLOCK io = {};
    const NTSTATUS status = NtFsControlFile(input, nullptr, nullptr, nullptr, &io, peek, nullptr, 0,
                                            &peeked, sizeof peeked);
    if (status == broken) return 0;  // no writer is left, and nothing is held
    if (status < 0 && status != more) return -1;
    if (io.Information > head) return static_cast<long long>(io.Information - head);
    // Nothing has come yet: a read of no bytes waits until something does,
    // and in message mode says so with ERROR_MORE_DATA.
    DWORD none = 0;
    if (!ReadFile(input, block, 0, &none, nullptr) && GetLastError() != ERROR_MORE_DATA)
      return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
}

long long look(std::size_t used) {
  if (way == Way::peek) {
    const long long got = look_into_pipe();
    if (got >= 0) return got;
    // It cannot be looked into after all, and nothing was taken.
    way = Way::plain;
    byte_stream = true;
  }
  return read_some(block, budget(used));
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

// Whether standard input, a stream socket, has a low-water mark
// (SO_RCVLOWAT) above one byte, which holds back a peek that waits.
bool low_water = false;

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

void set_up_streams() {
  // A file size limit then fails the write, which is reported, instead of
  // killing the program.
  std::signal(SIGXFSZ, SIG_IGN);
  const int flags = fcntl(0, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY) return;  // the read fails, and says why
#ifdef __linux__
  // F_GETPIPE_SZ answers only for a pipe or a FIFO.
  if (fcntl(0, F_GETPIPE_SZ) >= 0) {
    if (pipe2(copy, O_CLOEXEC) == 0) {
      way = Way::tee;
    } else {
      byte_stream = true;  // no descriptor is left for the copy
    }
    return;
  }
#endif
  int type = 0;
  socklen_t size = sizeof type;
  if (getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &size) == 0) {
    if (type != SOCK_STREAM) {
      records = true;  // datagrams, sequenced packets
    } else if (peeks_at_head()) {
      way = Way::peek;
      int mark = 1;
      size = sizeof mark;
      low_water = getsockopt(0, SOL_SOCKET, SO_RCVLOWAT, &mark, &size) != 0 || mark > 1;
    } else {
      byte_stream = true;
    }
  } else if (lseek(0, 0, SEEK_CUR) >= 0) {
    way = Way::seek_back;
  } else {
    struct stat status = {};
    byte_stream = fstat(0, &status) == 0 && S_ISFIFO(status.st_mode);  // a pipe on other systems
  }
}

long long read_some(char* p, std::size_t n) { return read(0, p, n); }

// A peek that finds bytes returns at once, however few; one that finds
// none waits until one has come. Under a low-water mark, only a peek that
// may not wait does the first, and one that asks for one byte the second.
long long peek() {
  for (;;) {
    const ssize_t got = recv(0, block, block_size, MSG_PEEK | (low_water ? MSG_DONTWAIT : 0));
    if (got >= 0 || !low_water || (errno != EAGAIN && errno != EWOULDBLOCK)) return got;
    if (recv(0, block, 1, MSG_PEEK) < 0) return -1;
  }
}

#ifdef __linux__
// What a pipe holds unless grown.
constexpr std::size_t usual_pipe = 1 << 16;

// Grows standard input's pipe and the program's own to 1 MiB where the
// system allows, never making either smaller: the writer then waits less
// and tee copies more at a time. Only for a long number, as every pipe
// grown counts against its user's share.
void grow_pipes() {
  static bool grown = false;
  if (grown) return;
  grown = true;
  for (const int fd : {0, copy[1]})
    if (fd >= 0 && fcntl(fd, F_GETPIPE_SZ) < (1 << 20)) fcntl(fd, F_SETPIPE_SZ, 1 << 20);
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
// look and its copy. So the input has ended only once no writer is left, or
// when tries that may not wait keep giving 0: with a writer left and the
// pipe empty, such a try fails with EAGAIN, which is waited for. Only a FIFO
// that no writer has opened yet ends so, as a plain read ends there too.
long long look_into_pipe() {
  constexpr int certain = 8;  // zeros in a row that no race gives
  for (int zeros = 0;;) {
    const ssize_t got = tee(0, copy[1], block_size, zeros > 0 ? SPLICE_F_NONBLOCK : 0);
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
    if ((p.revents & POLLHUP) != 0 || ++zeros == certain) return 0;
  }
}
#endif

long long look(std::size_t used) {
#ifdef __linux__
  if (used > usual_pipe) grow_pipes();
  if (way == Way::tee) {
    const long long got = look_into_pipe();
    if (got >= 0 || errno == EINTR || errno == EAGAIN) return got;
    // tee cannot serve here, and has taken nothing: read the pipe as a
    // byte stream.
    close(copy[0]);
    close(copy[1]);
    copy[0] = copy[1] = -1;
    way = Way::plain;
    byte_stream = true;
  }
#endif
  if (way == Way::peek) {
    const long long got = peek();
    if (got >= 0 || errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return got;
    // The socket cannot be peeked into, and nothing was taken.
    way = Way::plain;
    byte_stream = true;
  }
  return read_some(block, budget(used));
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
// What a look may take, and whether pipes grow, follows from the bytes the
// number has taken so far. False if reading failed.
bool read_number(Number& number) {
  for (std::size_t so_far = 0; number.stage != Number::done;) {
    const long long got = look(so_far);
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
    so_far += static_cast<std::size_t>(taken);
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
