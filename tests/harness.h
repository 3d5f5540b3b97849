// SPDX-License-Identifier: MIT
//
// What the tests share: they drive the built siedem through its real
// interface, bytes on standard input, exact bytes on standard output and
// standard error, and the exit status.
//
// Settings, from the environment:
//   SIEDEM              another build of the program to drive (by default
//                       the one built beside the tests)
//   SIEDEM_RUNNER       a program to start it with, such as wine or qemu-aarch64
//   SIEDEM_WINDOWS=1    the program is a Windows build: its streams are no
//                       POSIX descriptors or terminals, and it cannot peek
//                       into the Unix pipes and sockets it is handed, so the
//                       tests that need those are skipped; Windows pipes are
//                       made for it by siedem_pipe_runs.exe, built beside it
//   SIEDEM_RANDOM_CASES how many random inputs the model test tries
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace siedem {

extern const std::string prompt, yes, no;

// Long enough for a slow sanitizer build, short enough that a hang fails.
constexpr int timeout_ms = 30000;

const char* setting(const char* name, const char* otherwise);
extern const char* const program;
extern const char* const runner;
extern const bool windows;

// The one way a test is skipped: with its reason.
#define SKIP_IF(condition, reason) \
  if (condition) GTEST_SKIP() << reason

// Replaces this process with `binary`, by default the program, given `args`
// and started by the runner; `before` comes ahead of them all, for a
// command that starts them.
[[noreturn]] void exec_program(std::vector<const char*> args = {},
                               const std::vector<const char*>& before = {},
                               const char* binary = program);

struct Result {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or 128 + the signal that ended it
};

int status_of(int wait_status);

// C-style escapes, so that a failing input can be read and typed again; a
// long one is cut short, with its length.
std::string escaped(const std::string& bytes);

// Runs siedem with `pieces` written to its standard input one after another,
// `pause` between them so that each arrives in a read of its own; then
// standard input is closed, or with `hold_input` only once the program has
// ended. `in_child` runs in the child just before exec, to change the
// streams the program gets.
Result run(const std::vector<std::string>& pieces, const std::function<void()>& in_child = {},
           bool hold_input = false,
           std::chrono::milliseconds pause = std::chrono::milliseconds(50));
Result run(const std::string& input, const std::function<void()>& in_child = {});
// A run with `fd` as its standard input; `in_child` as for run.
Result run_on(int fd, const std::function<void()>& in_child = {});

// A run on `input` that gave `answer`, said nothing on standard error and
// ended with status 0.
void expect_answer(const Result& r, const std::string& input, const std::string& answer);

// A table of cases. Columns: the input, which names the row; the answer.
struct Case {
  std::string input;
  std::string answer;
};
// With `hold_input`, standard input stays open until the program has ended.
void expect_answers(const std::vector<Case>& cases, bool hold_input = false);

// Columns: the input, in the pieces it comes in, which name the row; the
// answer.
struct Pieces {
  std::vector<std::string> pieces;
  std::string answer;
};
std::string joined(const std::vector<std::string>& pieces);
// Each input written in pieces, a read apiece; `in_child` as for run.
void expect_answers(const std::vector<Pieces>& cases, const std::function<void()>& in_child);

// The model: the behaviour written here from scratch. Where the number that
// `input` holds from `from` on ends, its blanks, sign and digits, and
// whether it has a 7.
std::size_t model_number_end(const std::string& input, std::size_t from, bool& seven);
bool model_has_seven(const std::string& input);

// A new empty file in the test temp folder, open for reading and writing;
// `name` gets its name. -1 if it cannot be made.
int scratch_file(std::string& name);
// Everything `fd` still gives, up to its end.
std::string read_to_end(int fd);
// Writes `pieces` to `fd`, with a pause before each but the first so that
// it arrives on its own, then closes `fd`.
void write_pieces(int fd, const std::vector<std::string>& pieces);
// Makes the pipe or socket `fd` room for `all` and writes it in without
// waiting; false if it cannot hold it all.
bool fill(int fd, const std::string& all);

// An input shared by several runs in turn. Each run takes one number, as a
// plain formatted read does, and leaves the rest, byte for byte, for whoever
// reads next.
struct Shared {
  std::string name;
  std::vector<std::string> pieces;  // the input, in the pieces a writer sends it in
  std::vector<std::string> answers;
  std::string left;
  off_t start = 0;  // where standard input starts in a file
};
const std::vector<Shared>& shared_inputs();
// What runs that each take their number and the one byte that ends it give
// and leave, as from a byte stream that cannot be peeked into: a run cannot
// know that a byte ends the number before it has read it. No answers where
// a number is too long to be read so, a byte at a time.
Shared taking_the_byte_after(const Shared& c);

// Runs the program once for each answer of `c` with `in` as its standard
// input, then checks what `in` still gives. `in_child` runs in the child
// after that, as for run.
void expect_runs_sharing(int in, const Shared& c, const std::function<void()>& in_child = {});

// The streams that runs share: filled before the first run, where it can
// hold all of the input, or written in pieces while the runs go on.
enum class Stream { pipe, fifo, socket, socket_with_peek_offset };
struct Transport {
  Stream stream;
  bool filled_first;
};
std::string describe(const Transport& t);
// A pipe or a Unix stream socket pair, close-on-exec, as `stream` says
// (not a FIFO): ends[0] to read, ends[1] to write. False if it cannot be
// made.
bool stream_pair(Stream stream, int ends[2]);
// Each row of shared_inputs() that a stream can hold, through each of
// `transports`. `expected` gives what the runs give and leave, by default
// each row's own; a row it gives no answers for is passed over. `in_child`
// as for expect_runs_sharing.
void expect_runs_sharing_a_stream(const std::vector<Transport>& transports,
                                  const std::function<Shared(const Shared&)>& expected = {},
                                  const std::function<void()>& in_child = {});

// strace, which some tests start the program under to hold or fake one of
// its calls.
bool have_strace();
// Replaces this process with the program under strace, which traces `call`
// and does to it what `inject` says.
[[noreturn]] void exec_under_strace(const char* call, const std::string& inject);

// In the child: one free descriptor, for the loader to open libraries
// with; the program's own pipe would need two. As with ulimit -n 4.
void leave_no_spare_descriptor();

// A TCP connection over the loopback: ends[0] the end that accepted it,
// ends[1] the one that connected; false if it cannot be made.
bool tcp_connection(int ends[2]);

}  // namespace siedem
