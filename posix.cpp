// SPDX-License-Identifier: MIT
//
// The system on POSIX: Linux, macOS, FreeBSD. Linux's pipes are peeked
// into with tee(2), in a part of their own below; elsewhere a pipe is a
// byte stream.

// Before any header: 64-bit file offsets on 32-bit systems too, so that a
// seek back works past 2 GiB; and, on Linux, its own calls such as tee.
#define _FILE_OFFSET_BITS 64
#if defined(__linux__) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE 1
#endif

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>

#include "platform.h"

namespace siedem {
namespace {

alignas(4096) char bytes[block_size];  // aligned as the kernel copies fastest

// The one wait: what of `events` fd shows within ms milliseconds (-1: as
// long as it takes), 0 if nothing by then, -1 on a failure with errno saying
// why. A signal does not cut the wait short.
int await(int fd, short events, int ms) {
  const long long until = now_ms() + ms;
  for (;;) {
    pollfd p = {fd, events, {}};
    if (poll(&p, 1, ms) >= 0) return p.revents;  // none when the time ran out
    if (errno != EINTR) return -1;
    if (ms > 0) ms = static_cast<int>(std::max(0LL, until - now_ms()));
  }
}

// ---- Linux pipes -----------------------------------------------------------
//
// A pipe is peeked into with tee, which copies what standard input holds
// into a pipe of the program's own, the own pipe, without taking it; what
// the number used is then moved there with splice, so that the writer waits
// for no copy, and read from there.

#ifdef __linux__
int own_pipe[] = {-1, -1};

// F_GETPIPE_SZ answers only for a pipe or a FIFO.
bool is_pipe() { return fcntl(0, F_GETPIPE_SZ) >= 0; }

bool make_own_pipe() { return pipe2(own_pipe, O_CLOEXEC) == 0; }

// Reads into p the n bytes that the own pipe holds.
bool read_own_pipe(char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = read(own_pipe[0], p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;  // the own pipe lost bytes that tee said it holds
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// tee gives 0 at the end of input, but also when another reader has just
// emptied the pipe; with a writer left and the pipe empty, it waits. So the
// input has ended only once no writer is left, or when tees keep giving 0
// without waiting: only a FIFO that no writer has opened yet ends so, as a
// plain read ends there too.
long long peek_into_pipe() {
  constexpr int certain = 8;  // zeros in a row that no race gives
  for (int zeros = 0;;) {
    const ssize_t got = tee(0, own_pipe[1], block_size, 0);
    if (got > 0) return read_own_pipe(block, static_cast<std::size_t>(got)) ? got : -1;
    if (got < 0) return -1;
    const int events = await(0, POLLIN, 0);
    if (events < 0) return -1;
    if ((events & POLLIN) != 0) continue;
    if ((events & POLLHUP) != 0 || ++zeros == certain) return 0;
  }
}

// Whether splice moves bytes here: where it is not supported, a plain read
// takes the same bytes; once it has worked, a failure is an error.
enum { untried, moves, reads } splice_here = untried;

long long take_from_pipe(char* p, std::size_t n) {
  if (splice_here != reads) {
    const ssize_t got = splice(0, nullptr, own_pipe[1], nullptr, n, SPLICE_F_NONBLOCK);
    if (got >= 0) {
      splice_here = moves;
      return read_own_pipe(p, static_cast<std::size_t>(got)) ? got : -1;
    }
    if (splice_here == moves || !unsupported(errno)) return -1;
    splice_here = reads;
  }
  return read(0, p, n);
}

// Once a number has used more than a pipe holds unless grown, standard
// input's pipe and the own pipe grow to 1 MiB where the system allows,
// never smaller: the writer then waits less and tee copies more at a time.
// Not sooner, as every pipe grown counts against its user's share.
void grow(std::size_t so_far) {
  constexpr std::size_t usual_pipe = 1 << 16;
  if (so_far <= usual_pipe) return;
  constexpr int grown_pipe = 1 << 20;
  // What is no pipe answers -1, and its F_SETPIPE_SZ fails, doing nothing.
  for (const int fd : {0, own_pipe[1]})
    if (fcntl(fd, F_GETPIPE_SZ) < grown_pipe) fcntl(fd, F_SETPIPE_SZ, grown_pipe);
}
#else
// No pipe is taken for one here, so none of these is called.
bool is_pipe() { return false; }
bool make_own_pipe() { return false; }
long long peek_into_pipe() {
  errno = ENOSYS;
  return -1;
}
long long take_from_pipe(char* p, std::size_t n) { return read(0, p, n); }
void grow(std::size_t) {}
#endif

// ---- Streams ---------------------------------------------------------------

// Whether a peek at a stream socket sees its head: where Linux's SO_PEEK_OFF
// is on, each peek begins where the last one ended.
bool peeks_at_head() {
#ifdef SO_PEEK_OFF
  int offset{};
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

// Whether a 0 from recv is the client's end: it has shut its side and
// nothing is left. On a seqpacket socket a 0 is also an empty record, which
// may have more behind it. 1 or 0, or -1 on a failure.
int ended() {
#ifdef POLLRDHUP
  const int events = await(0, POLLRDHUP, 0);
  if (events <= 0) return events;
  const long long left = held();
  return left < 0 ? -1 : left == 0;
#else
  return 1;
#endif
}

}  // namespace

char* const block = bytes;

void set_up_streams() {
  // A file size limit then fails the write, which is reported, instead of
  // killing the program.
  std::signal(SIGXFSZ, SIG_IGN);
}

Streams classify() {
  if (isatty(0)) return {Input::terminal, false};
  if (is_pipe()) return {Input::pipe, false};
  int type = 0;
  socklen_t size = sizeof type;
  if (getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &size) == 0) {
    // Connections only: a datagram socket has no close that could reset.
    const bool answers = (type == SOCK_STREAM || type == SOCK_SEQPACKET) && same_socket(0, 1);
    if (type != SOCK_STREAM) return {Input::records, answers};
    return {peeks_at_head() ? Input::socket : Input::byte_stream, answers};
  }
  if (lseek(0, 0, SEEK_CUR) >= 0) return {Input::file, false};
  struct stat status = {};
  if (fstat(0, &status) == 0 && S_ISFIFO(status.st_mode)) return {Input::byte_stream, false};
  return {Input::other, false};  // a device, or what cannot be read: the read says why
}

// A pipe needs the own pipe, which cannot be made where no descriptor is
// left.
bool can_peek(Input input) { return input != Input::pipe || make_own_pipe(); }

// A peek at a socket that does not wait returns what has come, where one
// that waits would wait for a low-water mark (SO_RCVLOWAT) that a number's
// last bytes may never reach; it waits only where nothing has come.
long long peek(Input input) {
  if (input == Input::pipe) return peek_into_pipe();
  const ssize_t got = recv(0, block, block_size, MSG_PEEK | MSG_DONTWAIT);
  if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return got;
  return recv(0, block, block_size, MSG_PEEK);
}

long long take(Input input, char* p, std::size_t n) {
  if (input == Input::pipe) return take_from_pipe(p, n);
  if (input == Input::socket) return recv(0, p, n, MSG_DONTWAIT);
  return read(0, p, n);
}

bool give_back(long long n) { return lseek(0, static_cast<off_t>(-n), SEEK_CUR) >= 0; }

void grow_pipes(std::size_t so_far) { grow(so_far); }

long long held() {
  int bytes_held = 0;
  return ioctl(0, FIONREAD, &bytes_held) == 0 ? bytes_held : -1;
}

long long drop(std::size_t n) {
  for (;;) {
    const ssize_t got = recv(0, block, n, MSG_DONTWAIT);
    const int end = got == 0 ? ended() : 1;
    if (end != 0) return end > 0 ? got : -1;
  }
}

int wait_for_input(int ms) { return await(0, POLLIN, ms); }

// clock_gettime, not std::chrono: libstdc++'s clock is in its shared
// library, whose loading would make the start-up ten times as long.
long long now_ms() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

long long write_some(int fd, const char* p, std::size_t n) { return write(fd, p, n); }

// A descriptor that cannot be asked (-1) is waited on too: poll finds it
// ready at once, and the call made again says why it fails.
bool wait_if_nonblocking(int fd, bool writing) {
  if ((fcntl(fd, F_GETFL) & O_NONBLOCK) == 0) return false;
  return await(fd, writing ? POLLOUT : POLLIN, -1) > 0;
}

}  // namespace siedem
