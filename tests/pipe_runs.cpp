// SPDX-License-Identifier: MIT
//
// Runs siedem on a Windows pipe, as cmd.exe's | and PowerShell give one:
// makes a pipe with CreatePipe, copies into it what comes on this program's
// own standard input, starts PROGRAM RUNS times in turn with the pipe as its
// standard input, writing " STATUS\n" after each run, then writes what is
// left in the pipe. Built for Windows only; the tests start it under Wine.
//
//   siedem_pipe_runs PROGRAM RUNS filled|pieces [messages|nowait]
//
// filled: all of standard input is in the pipe before the first run starts,
// where the pipe holds it; pieces: it is copied as it comes, while the runs
// go on. messages: the pipe is a named pipe read in message mode, and what
// each read of standard input brings is a message of its own (filled: all
// of it one message). nowait: the pipe's read end is in PIPE_NOWAIT mode,
// where a read that finds nothing fails at once.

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

// A named pipe whose reads, in message mode, stop at the end of a message.
bool make_message_pipe(SECURITY_ATTRIBUTES* inherit) {
  char name[64];
  std::snprintf(name, sizeof name, "\\\\.\\pipe\\siedem-pipe-runs-%lu", GetCurrentProcessId());
  pipe_in = CreateNamedPipeA(name, PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                             1, 0, 1 << 20, 0, inherit);
  if (pipe_in == INVALID_HANDLE_VALUE) return false;
  pipe_out = CreateFileA(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  return pipe_out != INVALID_HANDLE_VALUE;
}

int fail(const char* what) {
  std::fprintf(stderr, "siedem_pipe_runs: %s failed: error %lu\n", what, GetLastError());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const bool messages = argc == 5 && std::strcmp(argv[4], "messages") == 0;
  const bool nowait = argc == 5 && std::strcmp(argv[4], "nowait") == 0;
  if (argc != 4 && !messages && !nowait) {
    std::fprintf(stderr, "usage: siedem_pipe_runs PROGRAM RUNS filled|pieces [messages|nowait]\n");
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
  if (messages ? !make_message_pipe(&inherit) : !CreatePipe(&pipe_in, &pipe_out, &inherit, 1 << 20))
    return fail(messages ? "CreateNamedPipe" : "CreatePipe");
  SetHandleInformation(pipe_out, HANDLE_FLAG_INHERIT, 0);
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  if (nowait && !SetNamedPipeHandleState(pipe_in, &mode, nullptr, nullptr))
    return fail("SetNamedPipeHandleState");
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

  // What is left, once the relay has closed the write end; a message longer
  // than the buffer comes in reads that end in ERROR_MORE_DATA.
  WaitForSingleObject(relaying, INFINITE);
  mode = PIPE_READMODE_BYTE | PIPE_WAIT;
  if (nowait) SetNamedPipeHandleState(pipe_in, &mode, nullptr, nullptr);
  static char buffer[1 << 16];
  for (DWORD n = 0;; n = 0) {
    const bool whole = ReadFile(pipe_in, buffer, sizeof buffer, &n, nullptr);
    if ((!whole && GetLastError() != ERROR_MORE_DATA) || (whole && n == 0)) break;
    write_all(out, buffer, n);
  }
  return 0;
}
