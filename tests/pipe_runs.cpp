// Runs siedem on a Windows pipe, as cmd.exe's | and PowerShell give one:
// makes a pipe with CreatePipe, copies into it what comes on this program's
// own standard input, starts PROGRAM RUNS times in turn with the pipe as its
// standard input, writing " STATUS\n" after each run, then writes what is
// left in the pipe. Built for Windows only; the tests start it under Wine.
//
//   siedem_pipe_runs PROGRAM RUNS filled|pieces
//
// filled: all of standard input is in the pipe before the first run starts,
// where the pipe holds it; pieces: it is copied as it comes, while the runs
// go on.

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

HANDLE pipe_in, pipe_out;  // the pipe's read and write ends
bool filled;

bool write_all(HANDLE to, const char* p, DWORD n) {
  for (DWORD done = 0; n > 0; p += done, n -= done)
    if (!WriteFile(to, p, n, &done, nullptr)) return false;
  return true;
}

// Copies standard input into the pipe, then closes the pipe's write end.
DWORD WINAPI relay(void*) {
  const HANDLE from = GetStdHandle(STD_INPUT_HANDLE);
  static char buffer[1 << 16];
  std::string all;
  DWORD n = 0;
  while (ReadFile(from, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    if (filled) {
      all.append(buffer, n);
    } else if (!write_all(pipe_out, buffer, n)) {
      break;
    }
  }
  if (filled) write_all(pipe_out, all.data(), static_cast<DWORD>(all.size()));
  CloseHandle(pipe_out);
  return 0;
}

int fail(const char* what) {
  std::fprintf(stderr, "siedem_pipe_runs: %s failed: error %lu\n", what, GetLastError());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: siedem_pipe_runs PROGRAM RUNS filled|pieces\n");
    return 2;
  }
  const int runs = std::atoi(argv[2]);
  filled = std::strcmp(argv[3], "filled") == 0;
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
  for (const HANDLE h : {out, err})
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

  // Only the read end goes to the runs: a run that held the write end would
  // never see the end of input.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  if (!CreatePipe(&pipe_in, &pipe_out, &inherit, 1 << 20)) return fail("CreatePipe");
  SetHandleInformation(pipe_out, HANDLE_FLAG_INHERIT, 0);
  const HANDLE relaying = CreateThread(nullptr, 0, relay, nullptr, 0, nullptr);
  if (relaying == nullptr) return fail("CreateThread");
  // Filled first: wait for the relay, or, where the pipe cannot hold it
  // all, until the relay has long been waiting for room.
  if (filled) WaitForSingleObject(relaying, 2000);

  std::string command = std::string("\"") + argv[1] + "\"";
  for (int i = 0; i < runs; ++i) {
    STARTUPINFOA start = {};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = pipe_in;
    start.hStdOutput = out;
    start.hStdError = err;
    PROCESS_INFORMATION run = {};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &start, &run))
      return fail("CreateProcess");
    WaitForSingleObject(run.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(run.hProcess, &status);
    CloseHandle(run.hProcess);
    CloseHandle(run.hThread);
    char line[32];
    const int n = std::snprintf(line, sizeof line, " %lu\n", status);
    write_all(out, line, static_cast<DWORD>(n));
  }

  // What is left, once the relay has closed the write end.
  WaitForSingleObject(relaying, INFINITE);
  static char buffer[1 << 16];
  DWORD n = 0;
  while (ReadFile(pipe_in, buffer, sizeof buffer, &n, nullptr) && n > 0) write_all(out, buffer, n);
  return 0;
}
