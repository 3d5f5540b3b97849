// SPDX-License-Identifier: MIT
//
// The plain Windows reader that siedem is timed against on a Windows pipe:
// ReadFile of 64 KiB to the end of standard input, looking at nothing.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

int main() {
  static char buffer[1 << 16];
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD n = 0;
  while (ReadFile(input, buffer, sizeof buffer, &n, nullptr) && n > 0) {
  }
  return 0;
}
