// SPDX-License-Identifier: MIT
//
// The system on POSIX: Linux, macOS, FreeBSD. The calls of platform.h come
// in the order a run makes them, each followed by what it uses: start-up;
// peeks and takes, from Linux's pipes with tee(2) and from sockets; reads
// and writes; and the calls for a connection that carries the answers. The
// few helpers that all of them use come first, and the waits last. Each
// call is guarded by what it needs; elsewhere than Linux a pipe is a byte
// stream.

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
namespace {

// ---- What the calls share --------------------------------------------------

Outcome brought(ssize_t n) { return {Outcome::bytes, static_cast<std::size_t>(n)}; }
Outcome failure(int reason) { return {Outcome::failed, 0, reason}; }

// Makes a call again while a signal interrupts it, as gnulib's safe_read
// does. Returns the call's result: -1, with errno, where it failed.
template <class Call>
auto uninterrupted(Call call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Whether a call failed because this system or this input does not support
// it, having done nothing. EPERM: a sandbox that forbids the call.
bool is_unsupported(int error) {
  return error == ENOSYS || error == EINVAL || error == EOPNOTSUPP || error == ENOTSUP ||
         error == ENOTSOCK || error == EPERM;
}

// Counts the bytes that standard input holds and no one has taken, without
// waiting (FIONREAD). Returns -1, with errno, where it cannot tell.
ssize_t unread() {
  int count = 0;
  return uninterrupted([&] { return ioctl(0, FIONREAD, &count); }) == 0 ? count : -1;
}

// Receives into n bytes at p, with `message` holding room for what may
// come beside them. Every receive is a recvmsg, which the credentials need:
// the loader then binds one call for them all.
ssize_t receive(int fd, void* p, std::size_t n, int flags, msghdr& message) {
  iovec piece = {p, n};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  return uninterrupted([&] { return recvmsg(fd, &message, flags); });
}

// Waits until fd is ready for `events`, POLLIN or POLLOUT, or ms
// milliseconds have passed, -1 for as long as it takes; a signal does not
// cut it short. Returns ready once fd is ready or hung up, which the call
// made next tells apart; none_yet once the time has run out; failed where
// the wait fails, fd is not open, or a socket holds an error.
Outcome wait_for(int fd, short events, int ms);
// Whether fd is non-blocking, so that a call on it that would block fails
// with EAGAIN instead. Where fd blocks, EAGAIN is a timeout that the caller
// set (SO_RCVTIMEO), an error.
bool non_blocking(int fd);
// Where `error` says that fd would block and fd is non-blocking, waits
// until it is ready, as wait_for() does; else returns failed, with `error`.
Outcome wait_if_non_blocking(int fd, short events, int error);

}  // namespace

// ---- At start-up: what the streams are ------------------------------------

void set_up_streams() { std::signal(SIGXFSZ, SIG_IGN); }

namespace {
bool is_terminal();
bool is_linux_pipe();
bool peeks_at_head();
bool status_of(int fd, struct stat& status);
bool same_socket(int a, int b);
}  // namespace

// A terminal first: on macOS and FreeBSD lseek succeeds on one. Each call
// is made again where a signal interrupts it, so that an interruption does
// not make the input another kind.
StandardStreams classify() {
  if (is_terminal()) return {Input::terminal, false};
  if (is_linux_pipe()) return {Input::pipe, false};
  int type = 0;
  socklen_t size = sizeof type;
  if (uninterrupted([&] { return getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &size); }) == 0) {
    // Connections only: a datagram socket has no close that could reset.
    const bool answers = (type == SOCK_STREAM || type == SOCK_SEQPACKET) && same_socket(0, 1);
    if (type != SOCK_STREAM) return {Input::records, answers};
    return {peeks_at_head() ? Input::socket : Input::byte_stream, answers};
  }
  if (uninterrupted([] { return lseek(0, 0, SEEK_CUR); }) >= 0) return {Input::file, false};
  struct stat status = {};
  if (status_of(0, status) && S_ISFIFO(status.st_mode)) return {Input::byte_stream, false};
  return {Input::other, false};  // a device, or what cannot be read: the read says why
}

namespace {

// isatty(3), which on Linux is this one ioctl: made here, it is no call for
// the loader to bind at every start-up.
bool is_terminal() {
#ifdef TCGETS
  termios settings = {};
  return uninterrupted([&] { return ioctl(0, TCGETS, &settings); }) == 0;
#else
  return isatty(0);
#endif
}

// F_GETPIPE_SZ answers only for a pipe or a FIFO.
bool is_linux_pipe() {
#ifdef SIEDEM_LINUX_PIPES
  return uninterrupted([] { return fcntl(0, F_GETPIPE_SZ); }) >= 0;
#else
  return false;
#endif
}

// Whether a peek at a stream socket sees its head: where Linux's SO_PEEK_OFF
// is on, each peek begins where the last one ended.
bool peeks_at_head() {
#ifdef SO_PEEK_OFF
  int offset = 0;
  socklen_t size = sizeof offset;
  return uninterrupted([&] { return getsockopt(0, SOL_SOCKET, SO_PEEK_OFF, &offset, &size); }) !=
             0 ||
         offset < 0;
#else
  return true;
#endif
}

bool status_of(int fd, struct stat& status) {
  return uninterrupted([&] { return fstat(fd, &status); }) == 0;
}

// Whether descriptors a and b are the same open socket, as a service's
// client is both its standard input and output.
bool same_socket(int a, int b) {
  struct stat x = {}, y = {};
  return status_of(a, x) && status_of(b, y) && S_ISSOCK(x.st_mode) && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

}  // namespace

// ---- Peeks and takes -------------------------------------------------------

namespace {
Outcome peek_into_pipe(char* buffer, std::size_t n);
Outcome take_from_pipe(char* buffer, std::size_t n);
Outcome peek_at_socket(char* buffer, std::size_t n);
Outcome take_from_socket(char* buffer, std::size_t n);
}  // namespace

// A socket is the one other kind that classify() finds to be peeked into.
Outcome peek(Input input, char* buffer, std::size_t n) {
  return input == Input::pipe ? peek_into_pipe(buffer, n) : peek_at_socket(buffer, n);
}

Outcome take_peeked(Input input, char* buffer, std::size_t n) {
  return input == Input::pipe ? take_from_pipe(buffer, n) : take_from_socket(buffer, n);
}

// ---- Linux pipes -------------------------------------------------------------
//
// A pipe is peeked into with tee, which takes nothing: into a pipe of the
// program's own, the own pipe, it copies not the bytes but references to
// them. A read out of the own pipe then copies them into the buffer. What
// the number used is moved into the own pipe with splice, which moves
// references too, so that the writer waits for no copy, and read out of it.
// Where splice is refused, the take is a read straight from standard input.

namespace {

#ifdef SIEDEM_LINUX_PIPES
int own_pipe[] = {-1, -1};
Refusable tee_calls, splice_calls;
bool take_by_read = false;     // splice is refused here
bool packets = false;          // the writer sends packets, as the own pipe's reads have shown
std::size_t peeked_bytes = 0;  // how many bytes the last peek put into the buffer
bool read_as_stream = false;   // the pipe's peek was refused: it is read as a byte stream

bool make_own_pipe();
void grow_pipes(std::size_t n);
Outcome read_own_pipe(char* buffer, std::size_t n);
Outcome take_read(char* buffer, std::size_t n);
Outcome read_without_waiting(char* buffer, std::size_t n);

// tee gives 0 at the end of input, but also where another reader has just
// emptied the pipe. So the input has ended only once no writer is left, or
// when tees keep giving 0 with nothing come in between: only a FIFO that no
// writer has opened yet ends so, as a plain read ends there too. Where no
// descriptor is left for the own pipe, or tee is refused, the pipe cannot
// be peeked into, and is read as a byte stream from then on.
Outcome peek_into_pipe(char* buffer, std::size_t n) {
  if (own_pipe[0] < 0 && !make_own_pipe()) {
    read_as_stream = true;
    return {Outcome::unsupported, 0, errno};
  }
  grow_pipes(n);
  constexpr int certain = 8;  // zeros in a row that no race gives
  for (int zeros = 0;;) {
    const ssize_t got = uninterrupted([n] { return tee(0, own_pipe[1], n, 0); });
    if (got > 0) {
      peeked_bytes = static_cast<std::size_t>(got);
      return tee_calls.worked(read_own_pipe(buffer, peeked_bytes));
    }
    if (got < 0) {
      const int reason = errno;
      if (!would_block(reason)) {
        const Outcome refused = tee_calls.failed(reason, is_unsupported(reason));
        read_as_stream = refused.kind == Outcome::unsupported;
        return refused;
      }
      // The own pipe is empty, so standard input's is: wait for it.
      const Outcome ready = wait_for(0, POLLIN, -1);
      if (ready.kind == Outcome::failed) return ready;
      continue;
    }
    pollfd now = {0, POLLIN, 0};
    if (uninterrupted([&] { return poll(&now, 1, 0); }) < 0) return failure(errno);
    if ((now.revents & POLLNVAL) != 0) return failure(EBADF);
    if ((now.revents & POLLIN) != 0) {
      zeros = 0;
      continue;
    }
    if ((now.revents & POLLHUP) != 0 || ++zeros == certain) return {Outcome::end};
  }
}

// Neither end of the own pipe waits. The read end holds what tee or splice
// has just put there, unless it has lost it. As Linux makes tee follow the
// write end, tee gives EAGAIN where standard input's pipe is empty, and the
// run waits in wait_for(), which tells an end from an error.
bool make_own_pipe() { return pipe2(own_pipe, O_CLOEXEC | O_NONBLOCK) == 0; }

// Once a read may bring more than a pipe holds unless grown, standard
// input's pipe and the own pipe, where there is one, grow to 1 MiB where the
// system allows, never smaller: the writer then waits less, and tee copies
// and a read takes more at a time. Not sooner, as every pipe grown counts
// against its user's share.
void grow_pipes(std::size_t n) {
  constexpr std::size_t usual_pipe = 1 << 16;
  constexpr int grown_pipe = 1 << 20;
  if (n <= usual_pipe) return;
  for (const int fd : {0, own_pipe[1]}) {
    if (fd < 0) continue;
    const int size = uninterrupted([fd] { return fcntl(fd, F_GETPIPE_SZ); });
    if (size >= 0 && size < grown_pipe)
      uninterrupted([fd] { return fcntl(fd, F_SETPIPE_SZ, grown_pipe); });
  }
}

// Reads into `buffer` the n bytes that tee or splice has just put into the
// own pipe. Where the writer sends packets, a read gives one at a time, and
// so returns fewer than asked. Returns bytes; failed, also where the own
// pipe gives fewer (EIO).
Outcome read_own_pipe(char* buffer, std::size_t n) {
  for (std::size_t at = 0; at < n;) {
    const ssize_t got = uninterrupted([&] { return read(own_pipe[0], buffer + at, n - at); });
    if (got <= 0) return failure(got == 0 ? EIO : errno);
    if (static_cast<std::size_t>(got) < n - at) packets = true;
    at += static_cast<std::size_t>(got);
  }
  return brought(static_cast<ssize_t>(n));
}

// splice moves what the number used into the own pipe without waiting:
// nothing where another reader has emptied the pipe since the peek.
Outcome take_from_pipe(char* buffer, std::size_t n) {
  if (take_by_read) return take_read(buffer, n);
  const ssize_t got =
      uninterrupted([n] { return splice(0, nullptr, own_pipe[1], nullptr, n, SPLICE_F_NONBLOCK); });
  if (got > 0) return splice_calls.worked(read_own_pipe(buffer, static_cast<std::size_t>(got)));
  if (got == 0 || would_block(errno)) return splice_calls.worked({Outcome::none_yet});
  const Outcome refused = splice_calls.failed(errno, is_unsupported(errno));
  if (refused.kind != Outcome::unsupported) return refused;
  take_by_read = true;
  return take_read(buffer, n);
}

// Where splice is refused, a read takes the bytes straight from standard
// input. A read shorter than a packet drops the rest of it, so a pipe whose
// writer sends packets is read a packet at a time, as records are, and the
// number is judged on the whole packet. Where the peek found one packet, no
// read of the own pipe could show it; what the pipe holds before and after
// the read does. The packet taken is then the one that the peek put into
// the buffer, and the number, judged on it, ends in it: the peek saw its
// end there.
Outcome take_read(char* buffer, std::size_t n) {
  if (packets) return read_without_waiting(buffer, block_size);
  const ssize_t before = unread();
  const Outcome got = read_without_waiting(buffer, n);
  if (got.kind != Outcome::bytes || before < 0) return got;
  const ssize_t after = unread();
  if (after < 0 || before - after <= static_cast<ssize_t>(got.count)) return got;
  return brought(std::min(before - after, static_cast<ssize_t>(peeked_bytes)));
}

#ifdef RWF_NOWAIT
Refusable nowait_calls;
bool nowait_refused = false;
#endif

// Reads up to n bytes of standard input's pipe into `buffer` without
// waiting: with RWF_NOWAIT, or where that is refused, no more than FIONREAD
// shows to be there, which waits only where another reader takes them in
// between. Returns bytes; none_yet where nothing is there; failed.
Outcome read_without_waiting(char* buffer, std::size_t n) {
#ifdef RWF_NOWAIT
  if (!nowait_refused) {
    iovec piece = {buffer, n};
    const ssize_t got = uninterrupted([&] { return preadv2(0, &piece, 1, -1, RWF_NOWAIT); });
    if (got > 0) return nowait_calls.worked(brought(got));
    if (got == 0 || would_block(errno)) return nowait_calls.worked({Outcome::none_yet});
    const Outcome refused = nowait_calls.failed(errno, is_unsupported(errno));
    if (refused.kind != Outcome::unsupported) return refused;
    nowait_refused = true;
  }
#endif
  const ssize_t there = unread();
  if (there <= 0) return there == 0 ? Outcome{Outcome::none_yet} : failure(errno);
  const auto asked = std::min(n, static_cast<std::size_t>(there));
  const ssize_t got = uninterrupted([&] { return read(0, buffer, asked); });
  if (got > 0) return brought(got);
  return got == 0 || would_block(errno) ? Outcome{Outcome::none_yet} : failure(errno);
}
#else
Outcome peek_into_pipe(char*, std::size_t) { return {Outcome::unsupported, 0, ENOSYS}; }
Outcome take_from_pipe(char*, std::size_t) { return failure(ENOSYS); }
#endif

// ---- Sockets ---------------------------------------------------------------

Refusable socket_peeks;

// A peek that does not wait returns what has come, where one that waits
// would wait for a low-water mark (SO_RCVLOWAT) that a number's last bytes
// may never reach. Only where nothing has come does it wait: in a wait on a
// non-blocking socket, else in a peek that waits, and the mark holds both
// back as it holds any reader.
Outcome peek_at_socket(char* buffer, std::size_t n) {
  for (;;) {
    msghdr message = {};
    ssize_t got = receive(0, buffer, n, MSG_PEEK | MSG_DONTWAIT, message);
    if (got < 0 && would_block(errno)) {
      if (non_blocking(0)) {
        const Outcome ready = wait_for(0, POLLIN, -1);
        if (ready.kind == Outcome::failed) return ready;
        continue;
      }
      got = receive(0, buffer, n, MSG_PEEK, message);
    }
    if (got > 0) return socket_peeks.worked(brought(got));
    if (got == 0) return {Outcome::end};
    return socket_peeks.failed(errno, is_unsupported(errno));
  }
}

Outcome take_from_socket(char* buffer, std::size_t n) {
  msghdr message = {};
  const ssize_t got = receive(0, buffer, n, MSG_DONTWAIT, message);
  if (got > 0) return brought(got);
  if (got == 0 || would_block(errno)) return {Outcome::none_yet};
  return failure(errno);
}

}  // namespace

// ---- Reads that take, and writes -------------------------------------------

namespace {
Outcome read_into(char* buffer, std::size_t n);
#ifdef SIEDEM_LINUX_PIPES
Outcome read_pipe_as_stream(char* buffer, std::size_t n);
#endif
}  // namespace

Outcome read_some([[maybe_unused]] Input input, char* buffer, std::size_t n) {
#ifdef SIEDEM_LINUX_PIPES
  if (input == Input::byte_stream) grow_pipes(n);  // a pipe that cannot be peeked into too
  if (read_as_stream) return read_pipe_as_stream(buffer, n);
#endif
  return read_into(buffer, n);
}

namespace {

// Reads up to n bytes into `buffer`; waits until some have come. Returns
// bytes; end; failed.
Outcome read_into(char* buffer, std::size_t n) {
  for (;;) {
    const ssize_t got = uninterrupted([&] { return read(0, buffer, n); });
    if (got > 0) return brought(got);
    if (got == 0) return {Outcome::end};
    const Outcome ready = wait_if_non_blocking(0, POLLIN, errno);
    if (ready.kind == Outcome::failed) return ready;
  }
}

#ifdef SIEDEM_LINUX_PIPES
// A Linux pipe read as a byte stream, its peek refused. Where its writer
// sends packets, a read shorter than a packet drops the rest of it: bytes
// that no run has seen and that may be the number's, so the number cannot
// be judged. What the pipe holds before and after the read shows it,
// counted once something has come, so that the count is of what the read
// takes. Returns failed (EMSGSIZE) where the read dropped bytes; else as
// read_into().
Outcome read_pipe_as_stream(char* buffer, std::size_t n) {
  ssize_t before = unread();
  if (before == 0) {
    const Outcome ready = wait_for(0, POLLIN, -1);
    if (ready.kind == Outcome::failed) return ready;
    before = unread();
  }
  const Outcome got = read_into(buffer, n);
  if (got.kind != Outcome::bytes || before < 0) return got;
  const ssize_t after = unread();
  return after >= 0 && before - after > static_cast<ssize_t>(got.count) ? failure(EMSGSIZE) : got;
}
#endif

}  // namespace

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

Outcome count_held() {
  const ssize_t count = unread();
  return count >= 0 ? brought(count) : failure(errno);
}

// A receive gives 0 for an empty record and at the end alike: what is at
// the head once it has gone tells them apart.
Outcome drop(Input input, char* buffer, std::size_t n) {
  // MSG_TRUNC: a record's whole length, however much of it is copied.
  const int flags = MSG_DONTWAIT | (input == Input::records ? MSG_TRUNC : 0);
  msghdr message = {};
  const ssize_t got = receive(0, buffer, n, flags, message);
  if (got > 0) return brought(got);
  if (got < 0) return would_block(errno) ? Outcome{Outcome::none_yet} : failure(errno);
  if (input != Input::records) return {Outcome::end};
  const Outcome head = record_at_head();
  return head.kind == Outcome::end || head.kind == Outcome::failed ? head : brought(0);
}

namespace {
bool client_has_ended();
bool is_record_with_credentials();
}  // namespace

// The look needs no room for the record: MSG_TRUNC gives its length.
Outcome record_at_head() {
  msghdr message = {};
  const ssize_t got = receive(0, nullptr, 0, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC, message);
  if (got < 0) return would_block(errno) ? Outcome{Outcome::none_yet} : failure(errno);
  if (got > 0 || !client_has_ended() || is_record_with_credentials()) return brought(got);
  return {Outcome::end};
}

namespace {

// Whether a record socket's client has shut its side: until it has, a
// receive that gives 0 is an empty record, never the end.
bool client_has_ended() {
#ifdef POLLRDHUP
  pollfd now = {0, POLLRDHUP, 0};
  const int n = uninterrupted([&] { return poll(&now, 1, 0); });
  return n < 0 || (now.revents & (POLLRDHUP | POLLHUP)) != 0;
#else
  return true;
#endif
}

#if defined(SO_PASSCRED) && defined(SCM_CREDENTIALS)
// Once the client has shut its side, only a record carries its sender's
// credentials, which come with it where SO_PASSCRED is on. The option is
// one setting of the socket, shared by every process that holds it, so it
// is read at each look, turned on for the look and set back as it was then.
// Where it cannot be turned on, nothing tells an empty record from the end.
bool is_record_with_credentials() {
  int passed = 0;
  socklen_t size = sizeof passed;
  if (uninterrupted([&] { return getsockopt(0, SOL_SOCKET, SO_PASSCRED, &passed, &size); }) != 0)
    passed = 0;
  const int on = 1;
  if (passed == 0 &&
      uninterrupted([&] { return setsockopt(0, SOL_SOCKET, SO_PASSCRED, &on, sizeof on); }) != 0)
    return false;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr message = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = receive(0, nullptr, 0, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC, message);
  if (passed == 0)
    uninterrupted([&] { return setsockopt(0, SOL_SOCKET, SO_PASSCRED, &passed, sizeof passed); });
  return got >= 0 && message.msg_controllen > 0;
}
#else
bool is_record_with_credentials() { return false; }
#endif

}  // namespace

Outcome wait_for_input(int ms) { return wait_for(0, POLLIN, ms); }

// clock_gettime, not std::chrono: libstdc++'s clock is in its shared
// library, whose loading would make the start-up ten times as long.
long long now_ms() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// ---- Waiting -----------------------------------------------------------------

namespace {

int left_of(long long until, int ms);
int socket_error(int fd);
bool took_error_queue(int fd);

Outcome wait_for(int fd, short events, int ms) {
  const long long until = now_ms() + ms;
  for (;;) {
    pollfd p = {fd, events, 0};
    const int n = uninterrupted([&] { return poll(&p, 1, left_of(until, ms)); });
    if (n < 0) return failure(errno);
    if (n == 0) return {Outcome::none_yet};
    if ((p.revents & POLLNVAL) != 0) return failure(EBADF);
    if ((p.revents & (events | POLLHUP)) != 0) return {Outcome::ready};
    // POLLERR alone: a socket's error; on a pipe, a reader gone, which the
    // write made next tells; or an error queue that holds no error.
    const int error = socket_error(fd);
    if (error > 0) return failure(error);
    if (error < 0) return {Outcome::ready};
    if (!took_error_queue(fd)) return failure(EIO);
  }
}

// How long a poll may wait, `until` being the deadline of a wait of ms
// milliseconds: -1, for as long as it takes, where ms is.
int left_of(long long until, int ms) {
  return ms < 0 ? -1 : static_cast<int>(std::max(0LL, until - now_ms()));
}

// The error a socket holds, which asking clears: 0 if none, -1 where fd is
// no socket.
int socket_error(int fd) {
  int error = 0;
  socklen_t size = sizeof error;
  return uninterrupted([&] { return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size); }) == 0
             ? error
             : -1;
}

// Takes what fd's error queue holds, which poll shows as POLLERR at every
// call until it is empty: time stamps that the socket's owner asked for
// (SO_TIMESTAMPING), one for each write, are no error, and a run that
// waits takes them out of its way. Returns whether it took any.
bool took_error_queue(int fd) {
#ifdef MSG_ERRQUEUE
  bool took = false;
  char byte = 0;
  msghdr message = {};
  while (receive(fd, &byte, sizeof byte, MSG_ERRQUEUE | MSG_DONTWAIT, message) >= 0) took = true;
  return took;
#else
  (void)fd;
  return false;
#endif
}

bool non_blocking(int fd) {
  const int flags = uninterrupted([fd] { return fcntl(fd, F_GETFL); });
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

Outcome wait_if_non_blocking(int fd, short events, int error) {
  if (!would_block(error) || !non_blocking(fd)) return failure(error);
  return wait_for(fd, events, -1);
}

}  // namespace
}  // namespace siedem
