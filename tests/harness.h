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
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "model.h"

namespace siedem {

extern const std::string prompt, yes, no;

// Long enough for a slow sanitizer build, short enough that a hang fails.
constexpr int timeout_ms = 30000;

const char* setting(const char* name, const char* otherwise);
extern const char* const program;
extern const char* const runner;
extern const bool windows;

// The one way a test or a row is skipped: at its start, with its reason.
#define SKIP_IF(condition, reason) \
  if (condition) GTEST_SKIP() << reason

// A name for a row that gtest takes and a filter can give: letters and
// digits stay, and every other byte is spelled, so that rows named by their
// input keep apart; a long text is cut short, with its length.
std::string row_name(const std::string& text);
// For INSTANTIATE_TEST_SUITE_P: a row's name is its `name`. Rows that hold
// long inputs are pointers into a table, as gtest copies each row.
struct ByName {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    if constexpr (std::is_pointer_v<Param>) {
      return row_name(info.param->name);
    } else {
      return row_name(info.param.name);
    }
  }
};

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
  double cpu = -1;  // the seconds of processor time it used, user and system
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

// Each row of a table that lives as long as the tests, as a pointer: gtest
// copies every row it is given, and some rows hold megabytes.
template <class Row>
std::vector<const Row*> each(const std::vector<Row>& rows) {
  std::vector<const Row*> pointers;
  for (const Row& row : rows) pointers.push_back(&row);
  return pointers;
}

// A run on `input` that gave `answer`, said nothing on standard error and
// ended with status 0.
void expect_answer(const Result& r, const std::string& input, const std::string& answer);

// Input in the pieces it comes in, given at once or made only when a test
// first reads it: every run of the tests reads every table to name its
// rows, and some rows hold megabytes.
class Pieces {
 public:
  Pieces(std::initializer_list<std::string> pieces) : Pieces(std::vector<std::string>(pieces)) {}
  Pieces(std::vector<std::string> pieces);
  explicit Pieces(std::function<std::vector<std::string>()> make);
  const std::vector<std::string>& get() const;
  operator const std::vector<std::string>&() const { return get(); }
  std::size_t size() const { return get().size(); }
  const std::string& operator[](std::size_t i) const { return get()[i]; }
  std::vector<std::string>::const_iterator begin() const { return get().begin(); }
  std::vector<std::string>::const_iterator end() const { return get().end(); }
  // Whether they are made only when read, as long inputs are.
  bool made_later() const { return later_; }

 private:
  struct Made {
    std::function<std::vector<std::string>()> make;
    std::vector<std::string> pieces;
    std::once_flag once;  // a writer's thread may read them first
  };
  std::shared_ptr<Made> made_;
  bool later_ = false;
};
// Pieces made by `make` when first read.
template <class Make>
Pieces later(Make make) {
  return Pieces(std::function<std::vector<std::string>()>(make));
}

// A row of answers. Columns: its name; the input, in the pieces it comes
// in, a read apiece; the answer.
struct Answer {
  std::string name;
  Pieces pieces;
  std::string answer;
};
std::string joined(const std::vector<std::string>& pieces);

// A new empty file in the test temp folder, open for reading and writing;
// `name` gets its name. -1 if it cannot be made.
int scratch_file(std::string& name);
// Everything `fd` still gives, up to its end.
std::string read_to_end(int fd);
// Writes `pieces` to `fd`, with a pause before each but the first so that
// it arrives on its own, then closes `fd`.
void write_pieces(int fd, const std::vector<std::string>& pieces,
                  std::chrono::milliseconds pause = std::chrono::milliseconds(50));
// Makes the pipe or socket `fd` room for `all` and writes it in without
// waiting; false if it cannot hold it all.
bool fill(int fd, const std::string& all);

// An input shared by several runs in turn. Each run takes one number, as a
// plain formatted read does, and leaves the rest, byte for byte, for whoever
// reads next.
struct Shared {
  std::string name;
  Pieces pieces;  // the input, in the pieces a writer sends it in
  std::vector<std::string> answers;
  std::string left;
  off_t start = 0;       // where standard input starts in a file
  bool bounded = false;  // `left` is the least left: what is left ends the input and holds it
};
const std::vector<Shared>& shared_inputs();
// The rows of shared_inputs() that a stream can carry: those that start at 0.
std::vector<const Shared*> stream_inputs();
// What runs that each take their number and the one byte that ends it give
// and leave, as from a byte stream that cannot be peeked into: a run cannot
// know that a byte ends the number before it has read it. Past a number of
// 4 KiB or more, U bytes used, a run takes at most U more, which may hold
// the next numbers: the answers stop there, and what is left is bounded.
Shared taking_the_byte_after(const Shared& c);

// Runs the program once for each answer of `c` with `in` as its standard
// input, then checks what `in` still gives. `in_child` runs in the child
// after that, as for run.
void expect_runs_sharing(int in, const Shared& c, const std::function<void()>& in_child = {});

// The streams that runs share: filled before the first run, where it can
// hold all of the input, or written in pieces while the runs go on.
enum class Stream { pipe, fifo, socket, socket_with_peek_offset, tcp };
struct Transport {
  Stream stream;
  bool filled_first;
};
std::string describe(const Transport& t);
// A pipe, a Unix stream socket pair or a TCP connection over the loopback,
// close-on-exec, as `stream` says (not a FIFO): ends[0] to read, ends[1] to
// write. False if it cannot be made.
bool stream_pair(Stream stream, int ends[2]);
// The runs of `c` sharing a new stream of kind `t`; skipped, with the
// reason, where the stream cannot hold the input that is to fill it first.
// `in_child` as for expect_runs_sharing.
void expect_runs_sharing_a_stream(const Transport& t, const Shared& c,
                                  const std::function<void()>& in_child = {});

// A row that runs sharing a stream: the input, and the stream.
struct SharedRow {
  const Shared* shared;
  Transport transport;
  std::string name;
};
// Each row of `inputs` through each of `transports`, named by both.
std::vector<SharedRow> through(const std::vector<const Shared*>& inputs,
                               const std::vector<Transport>& transports);
// Every row of shared_inputs(), for a table.
std::vector<const Shared*> all_shared_inputs();

// strace, which some tests start the program under to hold or fake one of
// its calls.
bool have_strace();
// Replaces this process with the program under strace, which writes the
// calls named in `trace` to `log` and does what each of `injects` says, as
// strace's -e inject= takes it: CALL:WHAT.
[[noreturn]] void exec_under_strace(const std::string& trace,
                                    const std::vector<std::string>& injects,
                                    const std::string& log = "/dev/null");
// The same for one call, and what to do to it.
[[noreturn]] void exec_under_strace(const char* call, const std::string& inject);

// How many times a run, on `fd` or on a pipe holding "17 rest" where `fd`
// is -1, makes `call` before the first call that strace shows starting with
// `first`, such as "tee(" or "read(0,", of those in `trace`: the loader's
// and a runner's own calls come before the program's. -1 if it cannot tell.
int calls_before(const std::string& call, const std::string& trace, const std::string& first,
                 int fd = -1);

// In the child: one free descriptor, for the loader to open libraries
// with; the program's own pipe would need two. As with ulimit -n 4.
void leave_no_spare_descriptor();

// A TCP connection over the loopback, IPv4 or IPv6 as `family` says: ends[0]
// the end that accepted it, ends[1] the one that connected; false if it
// cannot be made.
bool tcp_connection(int ends[2], int family);

}  // namespace siedem
