// SPDX-License-Identifier: MIT
//
// The system on POSIX: Linux, macOS, FreeBSD. Linux's pipes are peeked
// into with tee(2), in a part of their own below; elsewhere a pipe is a
// byte stream. Each call is guarded by what it needs.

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
#include <sys/uio.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>

#include "platform.h"

#if defined(F_GETPIPE_SZ) && defined(SPLICE_F_NONBLOCK)
#define SIEDEM_LINUX_PIPES 1
#endif

namespace siedem {

// clock_gettime, not std::chrono: libstdc++'s clock is in its shared
// library, whose loading would make the start-up ten times as long.
long long now_ms() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

namespace {
alignas(4096) char buffer[block_size];  // aligned as the kernel copies fastest
}  // namespace

char* const block = buffer;

namespace {

Outcome brought(ssize_t n) { return {Outcome::bytes, static_cast<std::size_t>(n)}; }
Outcome failure(int reason) { return {Outcome::failed, 0, reason}; }
Outcome refusal(int reason) { return {Outcome::unsupported, 0, reason}; }

// Makes a call again while a signal interrupts it, as gnulib's safe_read
// does; its result, -1 with errno on a failure.
template <class Call>
auto uninterrupted(Call call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Receives into one piece, n bytes at p, with `message` holding room for
// what may come beside them. Every receive is a recvmsg, which the
// credentials need: the loader then binds one call for them all.
ssize_t receive(int fd, void* p, std::size_t n, int flags, msghdr& message) {
  iovec piece = {p, n};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  return uninterrupted([&] { return recvmsg(fd, &message, flags); });
}

// Receives n bytes of standard input into the block.
ssize_t receive(std::size_t n, int flags) {
  msghdr message = {};
  return receive(0, block, n, flags, message);
}

// What a call that this system or this input does not support fails with:
// it has done nothing. EPERM: a sandbox that forbids the call.
bool is_unsupported(int error) {
  return error == ENOSYS || error == EINVAL || error == EOPNOTSUPP || error == ENOTSUP ||
         error == ENOTSOCK || error == EPERM;
}

// Whether fd is non-blocking, so that a call on it that would block fails
// with EAGAIN instead; where fd blocks, EAGAIN is a timeout that the caller
// set (SO_RCVTIMEO), an error.
bool non_blocking(int fd) {
  const int flags = uninterrupted([fd] { return fcntl(fd, F_GETFL); });
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// The error a socket holds, which asking clears: 0 if none, -1 where fd is
// no socket.
int socket_error(int fd) {
  int error = 0;
  socklen_t size = sizeof error;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 ? error : -1;
}

int left_of(long long until, int ms) {
  return ms < 0 ? -1 : static_cast<int>(std::max(0LL, until - now_ms()));
}

// ---- Waiting ---------------------------------------------------------------

// Takes what fd's error queue holds, which poll shows as POLLERR at every
// call until it is empty: time stamps that the socket's owner asked for
// (SO_TIMESTAMPING), one for each write, are no error, and a run that
// waits takes them out of its way. Whether it took any.
bool took_error_queue(int fd) {
#ifdef MSG_ERRQUEUE
  bool took = false;
  char byte = 0;
  msghdr message = {};
  while (receive(fd, &byte, 1, MSG_ERRQUEUE | MSG_DONTWAIT, message) >= 0) took = true;
  return took;
#else
  (void)fd;
  return false;
#endif
}

// Waits until fd is ready for `events`, POLLIN or POLLOUT, or ms
// milliseconds have passed (-1: as long as it takes); a signal does not cut
// it short. bytes (0) once fd is ready or hung up, which the call made next
// tells apart; none_yet once the time has run out; failed where the wait
// fails, fd is not open, or a socket holds an error, whose reason it gives.
Outcome wait_for(int fd, short events, int ms) {
  const long long until = now_ms() + ms;
  for (;;) {
    pollfd p = {fd, events, 0};
    const int n = uninterrupted([&] { return poll(&p, 1, left_of(until, ms)); });
    if (n < 0) return failure(errno);
    if (n == 0) return {Outcome::none_yet};
    if ((p.revents & POLLNVAL) != 0) return failure(EBADF);
    if ((p.revents & (events | POLLHUP)) != 0) return {Outcome::bytes};
    // POLLERR alone: a socket's error; on a pipe, a reader gone, which the
    // write made next tells; or an error queue that holds no error.
    const int error = socket_error(fd);
    if (error > 0) return failure(error);
    if (error < 0) return {Outcome::bytes};
    if (!took_error_queue(fd)) return failure(EIO);
  }
}

// Where fd would block, waits until it is ready; as wait_for().
Outcome wait_if_non_blocking(int fd, short events, int error) {
  if (!would_block(error) || !non_blocking(fd)) return failure(error);
  return wait_for(fd, events, -1);
}

// ---- Linux pipes -----------------------------------------------------------
//
// A pipe is peeked into with tee, which copies what standard input holds
// into a pipe of the program's own, the own pipe, without taking it; what
// the number used is then moved there with splice, so that the writer waits
// for no copy, and read from there.

#ifdef SIEDEM_LINUX_PIPES
int own_pipe[] = {-1, -1};

// F_GETPIPE_SZ answers only for a pipe or a FIFO.
bool is_pipe() { return fcntl(0, F_GETPIPE_SZ) >= 0; }

// Its read end never waits: it holds what tee or splice has just put
// there, unless it has lost it.
bool make_own_pipe() {
  return pipe2(own_pipe, O_CLOEXEC) == 0 && fcntl(own_pipe[0], F_SETFL, O_NONBLOCK) == 0;
}

// Reads into the buffer the n bytes that tee or splice has just put into
// the own pipe: where the writer sends packets, a read gives one at a time.
// bytes; failed, also where the own pipe gives fewer (EIO).
Outcome read_own_pipe(std::size_t n) {
  for (std::size_t at = 0; at < n;) {
    const ssize_t got = uninterrupted([&] { return read(own_pipe[0], buffer + at, n - at); });
    if (got <= 0) return failure(got == 0 ? EIO : errno);
    at += static_cast<std::size_t>(got);
  }
  return brought(static_cast<ssize_t>(n));
}

// Once a number has used more than a pipe holds unless grown, standard
// input's pipe and the own pipe, where there is one, grow to 1 MiB where the
// system allows, never smaller: the writer then waits less, and tee copies
// and a read takes more at a time. Not sooner, as every pipe grown counts
// against its user's share.
void grow_pipes(std::size_t so_far) {
  constexpr std::size_t usual_pipe = 1 << 16;
  constexpr int grown_pipe = 1 << 20;
  if (so_far <= usual_pipe) return;
  for (const int fd : {0, own_pipe[1]}) {
    const int size = fd >= 0 ? fcntl(fd, F_GETPIPE_SZ) : -1;  // -1 for what is no pipe
    if (size >= 0 && size < grown_pipe) fcntl(fd, F_SETPIPE_SZ, grown_pipe);
  }
}

bool teed = false;  // tee has worked here

// tee waits while the pipe is empty and a writer is left. It gives 0 at the
// end of input, but also where another reader has just emptied the pipe;
// so the input has ended only once no writer is left, or when tees keep
// giving 0 without waiting: only a FIFO that no writer has opened yet ends
// so, as a plain read ends there too. The own pipe is made by the first
// peek; where no descriptor is left for it, the pipe cannot be peeked into.
Outcome peek_into_pipe(std::size_t so_far) {
  if (own_pipe[0] < 0 && !make_own_pipe()) return refusal(errno);
  grow_pipes(so_far);
  constexpr int certain = 8;  // zeros in a row that no race gives
  for (int zeros = 0;;) {
    const ssize_t got = uninterrupted([] { return tee(0, own_pipe[1], block_size, 0); });
    if (got > 0) {
      teed = true;
      return read_own_pipe(static_cast<std::size_t>(got));
    }
    if (got < 0) {
      const int reason = errno;
      if (!teed && is_unsupported(reason)) return refusal(reason);
      const Outcome ready = wait_if_non_blocking(0, POLLIN, reason);
      if (ready.kind == Outcome::failed) return ready;
      continue;
    }
    pollfd now = {0, POLLIN, 0};
    if (uninterrupted([&] { return poll(&now, 1, 0); }) < 0) return failure(errno);
    if ((now.revents & POLLNVAL) != 0) return failure(EBADF);
    if ((now.revents & POLLIN) != 0) continue;
    if ((now.revents & POLLHUP) != 0 || ++zeros == certain) return {Outcome::end};
  }
}

// Where splice is refused, a read that does not wait (RWF_NOWAIT) takes
// the same bytes, straight from standard input.
#ifdef RWF_NOWAIT
bool read_without_waiting_worked = false;

Outcome read_without_waiting(std::size_t n) {
  iovec piece = {block, n};
  const ssize_t got = uninterrupted([&] { return preadv2(0, &piece, 1, -1, RWF_NOWAIT); });
  if (got > 0 || (got < 0 && would_block(errno))) read_without_waiting_worked = true;
  if (got > 0) return brought(got);
  if (got == 0 || would_block(errno)) return {Outcome::none_yet};
  if (!read_without_waiting_worked && is_unsupported(errno)) return refusal(errno);
  return failure(errno);
}
#else
Outcome read_without_waiting(std::size_t) { return refusal(ENOSYS); }
#endif

enum class Taking { untried, by_splice, by_read } taking = Taking::untried;

// splice moves what the number used into the own pipe without waiting:
// nothing where another reader has emptied the pipe since the peek.
Outcome take_from_pipe(std::size_t n) {
  if (taking != Taking::by_read) {
    const ssize_t got = uninterrupted(
        [n] { return splice(0, nullptr, own_pipe[1], nullptr, n, SPLICE_F_NONBLOCK); });
    if (got > 0) {
      taking = Taking::by_splice;
      return read_own_pipe(static_cast<std::size_t>(got));
    }
    if (got == 0 || would_block(errno)) {
      taking = Taking::by_splice;
      return {Outcome::none_yet};
    }
    if (taking == Taking::by_splice || !is_unsupported(errno)) return failure(errno);
    taking = Taking::by_read;
  }
  return read_without_waiting(n);
}
#endif

// ---- What the streams are --------------------------------------------------

// isatty(3), which on Linux is this one ioctl: made here, it is no call for
// the loader to bind at every start-up.
bool is_terminal() {
#ifdef TCGETS
  termios settings = {};
  return ioctl(0, TCGETS, &settings) == 0;
#else
  return isatty(0);
#endif
}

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

// ---- Sockets ---------------------------------------------------------------

bool peeked = false;  // a peek at the socket has worked

// A peek that does not wait returns what has come, where one that waits
// would wait for a low-water mark (SO_RCVLOWAT) that a number's last bytes
// may never reach. Only where nothing has come does it wait: in a wait on a
// non-blocking socket, else in a peek that waits, and the mark holds both
// back as it holds any reader.
Outcome peek_at_socket() {
  for (;;) {
    ssize_t got = receive(block_size, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && would_block(errno)) {
      if (non_blocking(0)) {
        const Outcome ready = wait_for(0, POLLIN, -1);
        if (ready.kind == Outcome::failed) return ready;
        continue;
      }
      got = receive(block_size, MSG_PEEK);
    }
    if (got > 0) {
      peeked = true;
      return brought(got);
    }
    if (got == 0) return {Outcome::end};
    if (!peeked && is_unsupported(errno)) return refusal(errno);
    return failure(errno);
  }
}

Outcome take_from_socket(std::size_t n) {
  const ssize_t got = receive(n, MSG_DONTWAIT);
  if (got > 0) return brought(got);
  if (got == 0 || would_block(errno)) return {Outcome::none_yet};
  return failure(errno);
}

// ---- Records ---------------------------------------------------------------

#if defined(SO_PASSCRED) && defined(SCM_CREDENTIALS)
// What is at the head of a record socket, peeked at without waiting: a
// record (bytes, its length), nothing yet, or the end. recv gives 0 for an
// empty record and at the end alike; only a record carries its sender's
// credentials, which SO_PASSCRED has come with it, so they tell the two
// apart. The option is set back as it was, for whoever reads next.
Outcome record_at_head() {
  static int passed = -1;  // SO_PASSCRED as the run found it
  if (passed < 0) {
    socklen_t size = sizeof passed;
    if (getsockopt(0, SOL_SOCKET, SO_PASSCRED, &passed, &size) != 0) passed = 0;
  }
  const int on = 1;
  if (passed == 0) setsockopt(0, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  char byte = 0;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr message = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = receive(0, &byte, 1, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC, message);
  const int reason = errno;
  if (passed == 0) setsockopt(0, SOL_SOCKET, SO_PASSCRED, &passed, sizeof passed);
  if (got < 0) return would_block(reason) ? Outcome{Outcome::none_yet} : failure(reason);
  if (got > 0 || message.msg_controllen > 0) return brought(got);
  return {Outcome::end};
}
#else
// Where no option tells an empty record from the end, a 0 is the end.
Outcome record_at_head() { return {Outcome::end}; }
#endif

}  // namespace

void set_up_streams() { std::signal(SIGXFSZ, SIG_IGN); }

StandardStreams classify() {
  if (is_terminal()) return {Input::terminal, false};
#ifdef SIEDEM_LINUX_PIPES
  if (is_pipe()) return {Input::pipe, false};
#endif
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

// A socket is the one other kind that classify() finds to be peeked into.
Outcome peek([[maybe_unused]] Input input, [[maybe_unused]] std::size_t so_far) {
#ifdef SIEDEM_LINUX_PIPES
  if (input == Input::pipe) return peek_into_pipe(so_far);
#endif
  return peek_at_socket();
}

Outcome take_peeked([[maybe_unused]] Input input, std::size_t n) {
#ifdef SIEDEM_LINUX_PIPES
  if (input == Input::pipe) return take_from_pipe(n);
#endif
  return take_from_socket(n);
}

Outcome read_some([[maybe_unused]] Input input, std::size_t n,
                  [[maybe_unused]] std::size_t so_far) {
#ifdef SIEDEM_LINUX_PIPES
  if (input == Input::byte_stream) grow_pipes(so_far);  // a pipe that cannot be peeked into too
#endif
  for (;;) {
    const ssize_t got = uninterrupted([n] { return read(0, buffer, n); });
    if (got > 0) return brought(got);
    if (got == 0) return {Outcome::end};
    const Outcome ready = wait_if_non_blocking(0, POLLIN, errno);
    if (ready.kind == Outcome::failed) return ready;
  }
}

Outcome give_back(std::size_t n) {
  const off_t at = uninterrupted([n] { return lseek(0, -static_cast<off_t>(n), SEEK_CUR); });
  return at >= 0 ? Outcome{Outcome::bytes, n} : failure(errno);
}

// A write of no byte is a full device, as gnulib's full_write takes it.
Outcome write_some(int fd, const char* p, std::size_t n) {
  for (;;) {
    const ssize_t wrote = uninterrupted([&] { return write(fd, p, n); });
    if (wrote > 0) return brought(wrote);
    if (wrote == 0) return failure(ENOSPC);
    const Outcome ready = wait_if_non_blocking(fd, POLLOUT, errno);
    if (ready.kind == Outcome::failed) return ready;
  }
}

// ---- A connection that carries the answers ---------------------------------

Outcome held() {
  int count = 0;
  if (uninterrupted([&] { return ioctl(0, FIONREAD, &count); }) != 0) return failure(errno);
  return brought(count);
}

Outcome drop(Input input, std::size_t n) {
  // MSG_TRUNC: a record's whole length, however much of it is copied.
  const int flags = MSG_DONTWAIT | (input == Input::records ? MSG_TRUNC : 0);
  const ssize_t got = receive(n, flags);
  if (got > 0) return brought(got);
  if (got < 0) return would_block(errno) ? Outcome{Outcome::none_yet} : failure(errno);
  if (input != Input::records) return {Outcome::end};
  // An empty record or the end: what is left tells.
  const Outcome head = record_at_head();
  return head.kind == Outcome::end || head.kind == Outcome::failed ? head : Outcome{Outcome::bytes};
}

Outcome drop_empty_record() {
  const Outcome head = record_at_head();
  if (head.kind != Outcome::bytes) return head;
  if (head.count > 0) return {Outcome::none_yet};
  return drop(Input::records, 1);
}

Outcome wait_for_input(int ms) { return wait_for(0, POLLIN, ms); }

}  // namespace siedem
