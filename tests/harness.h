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
//                       tables that need those have no rows; Windows pipes
//                       are made for it by siedem_pipe_runs.exe, built beside it
//   SIEDEM_RANDOM_CASES how many random inputs the model test tries
//   SIEDEM_SKIP_LOG     a file that each skip appends its reason to, a line
//                       each, which ctest counts at its end
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core.h"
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

// The rows of a table that needs POSIX descriptors, Unix pipes or sockets:
// none for a Windows build, which has no POSIX descriptors and, under Wine,
// can peek into no Unix pipe or socket it is handed, so that it is offered
// none. Such a table is also named in GTEST_ALLOW_UNINSTANTIATED_...; a
// test of its own is skipped for the same reason, not_for_windows.
template <class Row>
std::vector<Row> posix_only(std::vector<Row> rows) {
  if (windows) rows.clear();
  return rows;
}
extern const char* const not_for_windows;

// A name for a row that gtest takes and a filter can give: letters, digits
// and underscores stay, and every other byte is spelled, so that rows named
// by their input keep apart; a long text is cut short, with its length.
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

enum class Stream;
// For INSTANTIATE_TEST_SUITE_P: a row that is a Stream is named by it.
struct ByStream {
  std::string operator()(const ::testing::TestParamInfo<Stream>& info) const;
};

// C-style escapes, so that a failing input can be read and typed again; a
// long one is cut short, with its length.
std::string escaped(const std::string& bytes);

// ---- Starting the program ------------------------------------------------

// Replaces this process with `binary`, by default the program, given `args`
// and started by the runner; `before` comes ahead of them all, for a
// command that starts them.
[[noreturn]] void exec_program(std::vector<const char*> args = {},
                               const std::vector<const char*>& before = {},
                               const char* binary = program);

// What a launch gives the program: descriptors of the test's to be its
// standard input, output and error, -1 leaving the test's own; and what to
// do in the child once they are set, such as starting the program another
// way, before it is started as exec_program() starts it.
struct Launch {
  int in = -1;
  int out = -1;
  int err = -1;
  std::function<void()> in_child;
};
// The one launcher: starts the program in a child as `how` says, with
// SIGPIPE as it is by default. The child's pid.
pid_t launch(const Launch& how);
// Waits for the child; its exit status, or 128 + the signal that ended it.
int exit_status_of(pid_t child);
// Kills a run that did not finish in time, with all it started: a program
// under strace would otherwise go on, detached, once strace is killed.
void kill_run(pid_t pid);

struct Result {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or 128 + the signal that ended it
};

int status_of(int wait_status);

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
// A run with ends[0] as its standard input, made non-blocking, whose
// `pieces` are written on ends[1], 0.3 s apart, only once the prompt is
// out: however slowly the run starts, it finds nothing at first, and waits.
// ends[1] is closed after them; `in_child` as for run.
Result run_non_blocking(int ends[2], const std::vector<std::string>& pieces,
                        const std::function<void()>& in_child = {});

// A run that said nothing on standard error, ended with status 0 and gave
// `answer`. A test says with SCOPED_TRACE which input it was.
void expect_answer(const Result& r, const std::string& answer);

// ---- Inputs --------------------------------------------------------------

// Each row of a table that lives as long as the tests, as a pointer: gtest
// copies every row it is given, and some rows hold megabytes.
template <class Row>
std::vector<const Row*> each(const std::vector<Row>& rows) {
  std::vector<const Row*> pointers;
  for (const Row& row : rows) pointers.push_back(&row);
  return pointers;
}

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

// ---- Streams -------------------------------------------------------------

// The kind of input a run is given.
enum class Stream {
  pipe,
  packet_pipe,  // a pipe whose writer sends packets (O_DIRECT)
  fifo,
  file,
  socket,                   // a Unix stream socket, as Node.js's spawn gives one
  socket_with_peek_offset,  // the same with SO_PEEK_OFF on
  seqpacket,                // a Unix sequenced-packet socket
  datagrams,                // a Unix datagram socket
  tcp,                      // a TCP connection over the loopback, IPv4
  tcp6,                     // the same over IPv6
};
// Its name, as rows name it.
std::string name_of(Stream stream);
// The one way to make a stream of a kind, close-on-exec: ends[0] to read,
// ends[1] to write, which for a file is the same file opened again, and for
// TCP the end that connected. False, with errno saying why, if it cannot be
// made here.
bool open_stream(Stream stream, int ends[2]);
// A FIFO's read end, opened without waiting; with `writer` its write end
// too, opened after it. The FIFO's name is gone once both are open.
bool open_fifo(int ends[2], bool writer);

// A new empty file in the test temp folder, open for reading and writing;
// `name` gets its name. -1 if it cannot be made.
int scratch_file(std::string& name);
// Everything `fd` still gives, up to its end.
std::string read_to_end(int fd);
// Writes `pieces` to `fd`, with a pause before each but the first so that
// it arrives on its own, then closes `fd`.
void write_pieces(int fd, const std::vector<std::string>& pieces,
                  std::chrono::milliseconds pause = std::chrono::milliseconds(50));
// Puts all of `all` into the write end `fd` before a run reads it: a file
// is written and set back to its start; a pipe or socket is made room for
// it and written without waiting, false if it cannot hold it all.
bool fill(int fd, const std::string& all);

// ---- Runs sharing an input -----------------------------------------------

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
// Every row of shared_inputs(), for a table.
std::vector<const Shared*> all_shared_inputs();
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

// How a stream's writer sends the input: all of it before the first run,
// where the stream can hold it, or in its pieces while the runs go on.
enum class Writing { filled_first, in_pieces };
// A row of runs sharing a stream: the input, the stream and its writing.
struct SharedRow {
  const Shared* shared;
  Stream stream;
  Writing writing;
  std::string name;
};
// Each row of `inputs` through each of `ways`, named by all three.
std::vector<SharedRow> through(const std::vector<const Shared*>& inputs,
                               const std::vector<std::pair<Stream, Writing>>& ways);
// The runs of a row sharing a new stream; skipped, with the reason, where
// the stream cannot hold the input that is to fill it first. `in_child` as
// for expect_runs_sharing.
void expect_runs_sharing_a_stream(const SharedRow& row, const Shared& c,
                                  const std::function<void()>& in_child = {});

// ---- strace --------------------------------------------------------------

// strace, which some tests start the program under to hold, fake or count
// its calls.
bool have_strace();
// Replaces this process with the program under strace, which writes the
// calls named in `trace` to `log` and does what each of `injects` says, as
// strace's -e inject= takes it: CALL:WHAT. `wrapper` comes before strace,
// for a command that starts it, such as a shell that runs more after it.
[[noreturn]] void exec_under_strace(const std::string& trace,
                                    const std::vector<std::string>& injects,
                                    const std::string& log = "/dev/null",
                                    const std::vector<std::string>& wrapper = {});

// A run of the program made as a test makes it, with `traced` run in the
// child to start the program under strace; what the run gave.
using Start = std::function<Result(const std::function<void()>& traced)>;

// The calls named in `trace` that a run made, as strace wrote them, each
// without the process that -f puts first: the run is the one `start`
// makes, under strace, which also does what each of `injects` says, as
// -e inject= takes it (CALL:WHAT). `r`, where given, gets what the run
// gave. Nothing where strace's log cannot be made or read.
std::optional<std::vector<std::string>> traced_calls(const std::string& trace,
                                                     const std::vector<std::string>& injects,
                                                     const Start& start, Result* r = nullptr);

// Where a strace injection falls: `count` calls of `call` ("tee",
// "poll,ppoll"), from the first one at or after the first call that starts
// with `from` and holds `holding`, past `skip` of them. A site is named by
// what its call is and what it follows, so that a change to the order of a
// run's other calls does not move it. An empty `from` is the first of
// `call` itself; a `count` of 0, every call of it.
struct Site {
  std::string call;
  std::string from = "";
  std::string holding = "";
  int skip = 0;
  int count = 1;
};

// The sites the tests name: the first `call` of a run; the first one at
// or after a call that starts with `from` and holds `holding`; every one.
Site first(const std::string& call);
Site first_after(const std::string& call, const std::string& from, const std::string& holding = "");
Site every(const std::string& call);
// The first peek at a socket, and the first take after one.
extern const Site first_peek_at_a_socket;
extern const Site first_take_from_a_socket;
// The first `call` once the run has written the answer that starts with
// `answer`, to a connection that carries the answers.
Site first_after_the_answer(const std::string& call, const std::string& answer);

// The injection CALL:WHAT:when=... that falls on `site`, its calls counted
// in a run that `start` makes as the test's own run is made up to there,
// strace also doing what `with` says: a runner's own calls come before the
// program's. "" if the site is not found there.
std::string injection(const Site& site, const std::string& what, const Start& start,
                      const std::vector<std::string>& with = {});

// The calls a run makes on its standard streams that could spin while it
// waits: reads, receives, peeks, takes and writes on 0 or 1, and waits on
// them. A run that waits makes a few for each wait; one that spins,
// thousands a second, however busy the machine.
int calls_on_streams(const std::vector<std::string>& calls);

// Whether a run on a pipe holding "17 rest", where strace refuses every
// splice, makes `call` of the kernel: a runner such as qemu-user 7.2 may
// refuse a call itself, preadv2 among them, which the kernel then never sees.
bool reaches_the_kernel(const std::string& call);
extern const char* const no_preadv2;

// The calls on its standard streams of a run that `start` makes, strace
// also doing what `injects` says; the run's result goes to `r`. -1 if
// strace's log cannot be read.
int count_calls(Result& r, const Start& start, const std::vector<std::string>& injects = {});

// In the child: one free descriptor, for the loader to open libraries
// with; the program's own pipe would need two. As with ulimit -n 4.
void leave_no_spare_descriptor();

}  // namespace siedem
