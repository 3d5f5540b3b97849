// SPDX-License-Identifier: MIT
//
// Runs a command with a Unix stream socket as its standard input, as
// Node.js's spawn gives one, and writes FILE into the socket's other end;
// exits with the command's status. With -p, the command's end has a peek
// offset (SO_PEEK_OFF), as another program may leave it. With -c, the
// socket is the command's standard output too, as inetd-style services get
// their client's connection, and what comes back goes to standard output.
//
//   socket [-p] [-c] FILE COMMAND [ARG...]
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  bool peek_offset = false, connection = false;
  for (; argc >= 2 && (std::strcmp(argv[1], "-p") == 0 || std::strcmp(argv[1], "-c") == 0);
       --argc, ++argv)
    (argv[1][1] == 'p' ? peek_offset : connection) = true;
  int ends[2];
  const int file = argc >= 3 ? open(argv[1], O_RDONLY) : -1;
  const int offset = 0;
  if (file < 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0 ||
      (peek_offset && setsockopt(ends[1], SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset) != 0)) {
    std::fprintf(stderr, "usage: socket [-p] [-c] FILE COMMAND [ARG...]\n");
    return 2;
  }
  const pid_t child = fork();
  if (child == 0) {
    dup2(ends[1], 0);
    if (connection) dup2(ends[1], 1);
    close(ends[0]);
    close(ends[1]);
    execvp(argv[2], argv + 2);
    std::perror("socket: exec");
    _exit(127);
  }
  close(ends[1]);
  std::signal(SIGPIPE, SIG_IGN);
  static char buffer[1 << 18];
  for (ssize_t n; (n = read(file, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const ssize_t sent = write(ends[0], buffer + at, static_cast<size_t>(n - at));
      if (sent < 0) break;  // the command stopped reading
      at += sent;
    }
  }
  shutdown(ends[0], SHUT_WR);
  for (ssize_t n; connection && (n = read(ends[0], buffer, sizeof buffer)) > 0;)
    if (write(1, buffer, static_cast<size_t>(n)) != n) break;
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
