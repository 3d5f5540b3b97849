// SPDX-License-Identifier: MIT
//
// The least any reader of a pipe can do: grows standard input's pipe to
// 1 MiB, as siedem does for a long number, and splices what comes to
// /dev/null without touching the bytes. Linux only.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int main() {
  const int null = open("/dev/null", O_WRONLY);
  if (null < 0 || fcntl(0, F_GETPIPE_SZ) < 0) {
    std::fprintf(stderr, "sink: standard input must be a pipe\n");
    return 1;
  }
  if (fcntl(0, F_GETPIPE_SZ) < (1 << 20)) fcntl(0, F_SETPIPE_SZ, 1 << 20);
  for (ssize_t n; (n = splice(0, nullptr, null, nullptr, 1 << 20, SPLICE_F_MOVE)) != 0;) {
    if (n < 0) {
      std::perror("sink: splice");
      return 1;
    }
  }
  return 0;
}
