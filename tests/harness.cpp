// SPDX-License-Identifier: MIT
//
// The tests' shared harness; harness.h says what each part is for.
#include "harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

namespace siedem {

// expect_answer compares the program's whole output with prompt plus one of these, byte for byte,
// so no line end may follow the answer. The length of prompt also sets how much run_non_blocking
// reads before it sends input.
const std::string prompt = "Wpisz dowolna liczbe: ";
const std::string yes = "Jest siedem.";
const std::string no = "Nie ma siedem.";

// A variable set to nothing counts as unset, so SIEDEM_RUNNER= means no runner. The pointer may
// lead into the environment itself, so it must not be freed.
const char* setting(const char* name, const char* otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : otherwise;
}

// These are read from the environment once, while the process starts; a setenv made later in a
// test does not change them.
const char* const program = setting("SIEDEM", SIEDEM_BINARY);
const char* const runner = setting("SIEDEM_RUNNER", nullptr);
// Unset, empty and "0" mean no; any other value means yes, even "no".
const bool windows = std::strcmp(setting("SIEDEM_WINDOWS", "0"), "0") != 0;
const char* const not_for_windows =
    "a Windows build has no POSIX descriptors, and under Wine peeks into no Unix pipe or socket";

namespace {

// Appends each skip's reason to SIEDEM_SKIP_LOG, a line in one write, so
// that tests run side by side keep their lines whole.
class SkipLog : public ::testing::EmptyTestEventListener {
  // gtest calls this for each assertion's result as well, hence the test for a skip. The log gets
  // the message up to its first line end, or the whole of it if it has none.
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    const char* const log = setting("SIEDEM_SKIP_LOG", nullptr);
    if (!result.skipped() || log == nullptr) return;
    const std::string message = result.message();
    const std::string line = message.substr(0, message.find('\n')) + "\n";
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, line.data(), line.size()) < 0) {
      // Nothing to be done: the count at the end lacks this one.
    }
    close(fd);
  }
};

// The variable exists for its initialiser, which registers the listener before main runs. gtest's
// listener list takes ownership of the object, so nothing here deletes it.
const bool skips_logged = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SkipLog);
  return true;
}();

}  // namespace

// Replaces the process with `before`, the runner if there is one, the binary and then args, in
// that order. It is meant for a forked child. If the exec fails, the child ends with 127, as a
// shell does for a command not found.
[[noreturn]] void exec_program(std::vector<const char*> args,
                               const std::vector<const char*>& before, const char* binary) {
  // The line is built from its back to its front, each insert going ahead of the last: with before
  // {"strace"} and a runner R it ends as strace, R, binary, args. execvp needs the closing null
  // pointer.
  args.insert(args.begin(), binary);
  if (runner != nullptr) args.insert(args.begin(), runner);
  args.insert(args.begin(), before.begin(), before.end());
  args.push_back(nullptr);
  execvp(args[0], const_cast<char* const*>(args.data()));
  // _exit rather than exit: a forked child must not run the test process's exit handlers or flush
  // its copied stdio buffers.
  _exit(127);
}

// Turns any text into a name gtest accepts, of letters, digits and underscores. "-7 " becomes
// "_minus_7_" and then "minus_7". Blanks at the ends vanish, so "7" and " 7" give the same name
// and cannot both name rows of one suite.
std::string row_name(const std::string& text) {
  constexpr std::size_t shown = 80;
  static const std::pair<char, const char*> words[] = {
      {' ', "_"},       {'\n', "_LF_"},   {'\r', "_CR_"},   {'\t', "_TAB_"}, {'+', "_plus_"},
      {'-', "_minus_"}, {',', "_comma_"}, {'.', "_point_"}, {':', "_colon_"}};
  std::string name;
  for (const char c : text.substr(0, shown)) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      name += c;
      continue;
    }
    const auto* const word = std::find_if(std::begin(words), std::end(words),
                                          [c](const auto& w) { return w.first == c; });
    if (word != std::end(words)) {
      name += word->second;
    } else {
      char hex[8];
      // Without the cast a char above 0x7f could be negative and print as ffffffc5 instead of c5;
      // with it the byte 0xc5 gives "_xc5_", which fits the buffer.
      std::snprintf(hex, sizeof hex, "_x%02x_", static_cast<unsigned char>(c));
      name += hex;
    }
  }
  if (text.size() > shown) {
    // What was cut keeps apart too: FNV-1a of the whole.
    std::uint32_t hash = 2166136261u;
    // The product wraps modulo 2^32, which FNV-1a relies on and unsigned arithmetic guarantees.
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    char tail[16];
    std::snprintf(tail, sizeof tail, "_%08x", hash);
    name += "_etc_" + std::to_string(text.size()) + "_bytes" + tail;
  }
  // No empty name, and no runs of underscores, which gtest's filters take apart.
  std::string tidy;
  for (const char c : name)
    if (c != '_' || (!tidy.empty() && tidy.back() != '_')) tidy += c;
  while (!tidy.empty() && tidy.back() == '_') tidy.pop_back();
  return tidy.empty() ? "nothing" : tidy;
}

// Follows the shell's convention, so one int tells both endings: exit(3) gives 3, death by SIGKILL
// (9) gives 137, by SIGABRT (6) gives 134. A status that is neither gives -1.
int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

std::string ByStream::operator()(const ::testing::TestParamInfo<Stream>& info) const {
  return name_of(info.param);
}

// Quotes bytes for a failure message. Whatever is not printable ASCII becomes two hex digits, a
// line end too: it shows as \x0a. Past 100 bytes the text is cut and the full length stated.
std::string escaped(const std::string& bytes) {
  constexpr std::size_t shown = 100;
  std::string text;
  for (const char c : bytes.substr(0, shown)) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      text += '\\';
      text += c;
    } else if (u >= 0x20 && u < 0x7f) {
      text += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      text += hex;
    }
  }
  if (bytes.size() > shown)
    return '"' + text + "\"... (" + std::to_string(bytes.size()) + " bytes)";
  return '"' + text + '"';
}

// Returns the child's pid to the parent, or -1 if fork failed; the child never returns from here.
// A negative descriptor in `how` leaves that stream as it was inherited. in_child runs after the
// streams are in place, so it may replace them, as run_on does, or exec something else, as
// traced_calls does.
pid_t launch(const Launch& how) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // dup2 onto the same number does nothing and would leave close-on-exec set, so that case clears
  // the flag by hand. In the other case the copy dup2 makes has the flag off.
  for (const auto& [fd, to] : {std::pair{how.in, 0}, std::pair{how.out, 1}, std::pair{how.err, 2}})
    if (fd >= 0 && (fd == to ? fcntl(to, F_SETFD, 0) : dup2(fd, to)) < 0) _exit(127);
  signal(SIGPIPE, SIG_DFL);  // a test may ignore it, and exec would keep that
  if (how.in_child) how.in_child();
  exec_program();
}

// Children go first, for once their parent is dead they are no longer listed under it. Killing
// just the pid would leave the program running when a runner or strace started it. If /proc gives
// no list, the pid alone is killed. Nothing is reaped here; the caller still has to wait for the
// pid.
void kill_run(pid_t pid) {
  const std::string id = std::to_string(pid);
  std::ifstream children("/proc/" + id + "/task/" + id + "/children");
  for (pid_t child; children >> child;) kill_run(child);
  kill(pid, SIGKILL);
}

// Reaps the child, so it can be asked once per pid. -1 stands for a failed wait, which no exit
// code or signal gives.
int exit_status_of(pid_t child) {
  int wait_status = 0;
  return waitpid(child, &wait_status, 0) == child ? status_of(wait_status) : -1;
}

// Runs the program on three pipes and serves them all from one poll loop, so that output is
// drained while input is still being sent. The run ends when both outputs reach their end, or at
// the deadline, when it is killed and the test fails; either way the child is reaped and what it
// wrote is returned.
Result run(const std::vector<std::string>& pieces, const std::function<void()>& in_child,
           bool hold_input, std::chrono::milliseconds pause) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps this process's ends out of the program. If it inherited in[1], it would
  // hold its own input open and never see the end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  const pid_t pid = launch({in[0], out[1], err[1], in_child});
  // The parent's copies of the child's ends have to go: while out[1] or err[1] is open here, the
  // reads below never reach the end of output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Ignoring is process-wide and stays so after run returns. A write to a closed pipe then fails
  // with an error instead of ending the tests.
  signal(SIGPIPE, SIG_IGN);  // the program may stop reading before the end

  Result result;
  int kept_open = -1;  // standard input, written out and kept open
  std::size_t piece = 0, offset = 0;
  // A descriptor set to -1 marks that pipe as done: poll passes over it and the loops here test
  // for it. sinks runs parallel to fds.
  pollfd fds[3] = {{in[1], POLLOUT, 0}, {out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[3] = {nullptr, &result.out, &result.err};
  // One limit for the whole run, pauses between pieces included, on a clock that changes to the
  // system time do not move.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Steps to the next piece once the current one is written out, pausing before each but the
  // first; empty pieces are stepped over. After the last it ends the input: with {"12 1", "7\n"},
  // offset 4 leads to piece 1 after a pause, and offset 2 then closes the pipe.
  auto next_piece = [&] {
    while (piece < pieces.size() && offset == pieces[piece].size()) {
      ++piece;
      offset = 0;
      if (piece < pieces.size()) std::this_thread::sleep_for(pause);
    }
    if (piece == pieces.size() && fds[0].fd >= 0) {
      if (hold_input) {
        // The program gets no end of input, so it has to answer from the bytes alone. The
        // descriptor leaves the poll set, for an idle writable pipe would wake poll at once every
        // time.
        kept_open = fds[0].fd;
      } else {
        close(fds[0].fd);
      }
      fds[0].fd = -1;
    }
  };
  // Needed before the first poll: with no pieces, as from run_on, or just an empty one, the input
  // must be closed now, and pieces[piece] below must exist.
  next_piece();
  while (fds[1].fd >= 0 || fds[2].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // With no time left poll is not called and 0 takes the same path as a timeout.
    const int ready = left.count() > 0 ? poll(fds, 3, static_cast<int>(left.count())) : 0;
    if (ready <= 0) {
      ADD_FAILURE() << (ready == 0 ? "siedem did not finish in time" : "poll failed");
      kill_run(pid);
      break;
    }
    if (fds[0].fd >= 0 && fds[0].revents != 0) {
      const std::string& text = pieces[piece];
      const ssize_t n = write(fds[0].fd, text.data() + offset,
                              std::min<std::size_t>(text.size() - offset, 1 << 16));
      if (n < 0) {  // the program closed its end: the rest is not read
        // Moving past the last piece makes next_piece end the input as if everything had been
        // written.
        piece = pieces.size();
        offset = 0;
      } else {
        offset += static_cast<std::size_t>(n);
      }
      next_piece();
    }
    for (int i = 1; i < 3; ++i) {
      // A hang-up also sets revents, perhaps with output still in the pipe. Reading on until read
      // gives 0 collects it, one buffer a round.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[1 << 16];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
      } else {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  // After a normal end this closes at most the input; after a timeout the outputs are still open
  // too. All of it is closed before the wait below.
  for (const pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  if (kept_open >= 0) close(kept_open);
  result.status = exit_status_of(pid);
  // A Windows build ends its error line as Windows does.
  for (std::size_t at; windows && (at = result.err.find("\r\n")) != std::string::npos;)
    result.err.erase(at, 1);
  return result;
}

Result run(const std::string& input, const std::function<void()>& in_child) {
  return run(std::vector<std::string>{input}, in_child);
}

// Runs the program with fd as its standard input. The empty list closes run's own input pipe,
// which dup2 then replaces in the child. The caller's fd stays open and shares its position with
// the child, so a second call goes on where this run stopped reading.
Result run_on(int fd, const std::function<void()>& in_child) {
  return run(std::vector<std::string>{}, [&] {
    dup2(fd, 0);
    if (in_child) in_child();
  });
}

// Starts the program on an empty non-blocking input: the writer thread waits for the prompt before
// it sends the first piece. The program's output goes through a pipe of its own, as the thread has
// to see the prompt while run is still busy. ends[1] is closed by write_pieces; ends[0] remains
// the caller's.
Result run_non_blocking(int ends[2], const std::vector<std::string>& pieces,
                        const std::function<void()>& in_child) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  // The buffer is as long as the prompt, so the first read cannot take part of the answer; what
  // follows is appended at the end of the thread.
  std::string shown(prompt.size(), '\0');
  std::thread writer([&] {
    // The prompt is one write, which a pipe gives whole.
    const ssize_t n = read(out[0], shown.data(), shown.size());
    shown.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    write_pieces(ends[1], pieces, std::chrono::milliseconds(300));
    shown += read_to_end(out[0]);
  });
  Result r = run_on(ends[0], [&] {
    // Descriptor 0 is already ends[0] here. O_NONBLOCK belongs to the open file, not to the
    // descriptor, so ends[0] in this process becomes non-blocking as well and stays so.
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    dup2(out[1], 1);
    if (in_child) in_child();
  });
  // This has to come before the join: the thread reads to the end of the pipe, which does not come
  // while a write end is open here. The join in turn makes it right to read `shown` and to close
  // out[0].
  close(out[1]);
  writer.join();
  close(out[0]);
  r.out = shown;
  return r;
}

void expect_answer(const Result& r, const std::string& answer) {
  EXPECT_EQ(r.out, prompt + answer);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

Pieces::Pieces(std::vector<std::string> pieces) : made_(std::make_shared<Made>()) {
  made_->pieces = std::move(pieces);
}

// Nothing is built until get is first called, so a table may hold rows of several megabytes that
// cost nothing unless a test uses them.
Pieces::Pieces(std::function<std::vector<std::string>()> make)
    : made_(std::make_shared<Made>()), later_(true) {
  made_->make = std::move(make);
}

// The pieces are made once, even if several threads ask at the same time, and copies of a Pieces
// share them through made_. The reference holds as long as one of those copies lives. If make
// throws, the next call tries again.
const std::vector<std::string>& Pieces::get() const {
  std::call_once(made_->once, [this] {
    if (made_->make) made_->pieces = made_->make();
  });
  return made_->pieces;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const std::string& p : pieces) all += p;
  return all;
}

// mkstemp writes the real name over the X's in `name`, in place. The caller closes the descriptor
// and removes the file; -1 means none was made.
int scratch_file(std::string& name) {
  name = ::testing::TempDir() + "siedem-test-XXXXXX";
  return mkstemp(name.data());
}

// On a pipe or socket this waits until every write end is closed. An error ends it like the end of
// input, so a non-blocking descriptor gives just what is there now.
std::string read_to_end(int fd) {
  std::string text;
  char buffer[1 << 16];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// Columns: what the row shows; the input, in the pieces a writer sends it
// in; what each run answers; what is left for the next reader; where
// standard input starts in a file (0 but for files).
const std::vector<Shared>& shared_inputs() {
  // The deferred rows run these helpers after this function has returned, which is why their
  // lambdas capture by copy, [=], and not by reference.
  auto nines = [] { return std::string(300000, '9'); };
  auto more_than_a_pipe = [] { return std::string(3 << 20, '9'); };
  // 3 GiB is 3221225472, past 2147483647, the most a signed 32-bit offset can hold. The cast comes
  // before the shift, which would overflow an int.
  const off_t past_2_gib = off_t{3} << 30;
  // Static, so the rows are built once and the pointers that stream_inputs and all_shared_inputs
  // give out stay valid. In three_numbers the first run takes 12 and answers no, the second 17 and
  // the third 7, both yes. A 7 anywhere in a number counts, as digits_past_a_block shows with
  // nines on both sides.
  static const std::vector<Shared> cases = {
      {"three_numbers", {"12 17\n  7 rest\n"}, {no, yes, yes}, " rest\n"},
      {"a_number_across_pieces", {"12 1", "7\n", "  7 rest\n"}, {no, yes, yes}, " rest\n"},
      {"nothing", {""}, {no}, ""},
      {"blanks_only", {"   \n"}, {no}, ""},
      {"a_number_at_the_very_end", {"5"}, {no}, ""},
      {"no_number_stays", {"abc"}, {no}, "abc"},
      {"signs_end_numbers", {"-7-", "7+7"}, {yes, yes, yes}, ""},
      {"blanks_past_a_block",
       later([] { return std::vector<std::string>{std::string(300000, ' ') + "17 tail"}; }),
       {yes},
       " tail"},
      {"blanks_past_8_KiB", {std::string(8190, ' ') + "12 7"}, {no, yes}, ""},
      {"digits_past_a_block",
       later([=] { return std::vector<std::string>{nines() + "7" + nines() + "\nrest"}; }),
       {yes},
       "\nrest"},
      {"numbers_across_blocks",
       later([=] {
         // The 7 is byte 262144, the last of the first 256 KiB, so the line end that closes the
         // number is the first byte beyond it.
         return std::vector<std::string>{std::string(262143, '1') + "7\n" + nines() + "1 7"};
       }),
       {yes, no, yes},
       ""},
      {"line_ends_past_a_pipe",
       later([] {
         return std::vector<std::string>{std::string(3 << 20, '\n'), "-17 8 tail\n"};
       }),
       {yes, no},
       " tail\n"},
      {"numbers_past_a_pipe",
       later([=] {
         // One number runs across both pieces: 3 MiB of nines, the 7, and 3 MiB of nines more,
         // 6291457 digits in all.
         return std::vector<std::string>{more_than_a_pipe() + "7",
                                         more_than_a_pipe() + "\n 12 rest"};
       }),
       {yes, no},
       " rest"},
      {"CR_LF", {"12 17\r\n 7 rest\r\n"}, {no, yes}, "\r\n 7 rest\r\n"},
      {"CR_LF_blank_lines", {"1 27\r\n\r\n\r\n\r\n"}, {no, yes}, "\r\n\r\n\r\n\r\n"},
      {"CR_LF_before", {"\r\n\r\n-17\r\n"}, {yes}, "\r\n"},
      {"Ctrl_Z_ends_the_number_and_stays", {"1\x1a 7 rest"}, {no, no}, "\x1a 7 rest"},
      {"Ctrl_Z_at_the_end", {"17\x1a"}, {yes}, "\x1a"},
      {"a_file_past_2_GiB", {"12 17 rest"}, {no, yes}, " rest", past_2_gib},
      {"digits_past_2_GiB",
       later([=] { return std::vector<std::string>{nines() + " 7\r\n"}; }),
       {no, yes},
       "\r\n",
       past_2_gib},
  };
  return cases;
}

// Rows that start at an offset are left out, since a pipe or socket has no position to start from.
std::vector<const Shared*> stream_inputs() {
  std::vector<const Shared*> rows;
  for (const Shared& c : shared_inputs())
    if (c.start == 0) rows.push_back(&c);
  return rows;
}

std::vector<const Shared*> all_shared_inputs() {
  std::vector<const Shared*> rows;
  for (const Shared& c : shared_inputs()) rows.push_back(&c);
  return rows;
}

bool have_strace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

// LeakSanitizer cannot run under ptrace; the other tests look for leaks.
[[noreturn]] void exec_under_strace(const std::string& trace,
                                    const std::vector<std::string>& injects, const std::string& log,
                                    const std::vector<std::string>& wrapper) {
  const char* options = std::getenv("ASAN_OPTIONS");
  // Appended to the options already set, so those stay in force. traced_calls runs this in the
  // forked child, which leaves the test process's environment as it was.
  setenv("ASAN_OPTIONS",
         ((options != nullptr ? options : "") + std::string(":detect_leaks=0")).c_str(), 1);
  std::vector<std::string> words = wrapper;
  // -f follows the processes a runner or wrapper starts. -o keeps the trace out of standard error,
  // which expect_answer wants empty.
  for (const char* word : {"strace", "-f", "-o", log.c_str(), "-e"}) words.push_back(word);
  words.push_back("trace=" + trace);
  for (const std::string& inject : injects) {
    words.push_back("-e");
    words.push_back("inject=" + inject);
  }
  // These point into the strings of `words`, so `words` must be complete before this loop and live
  // until the exec.
  std::vector<const char*> before;
  for (const std::string& word : words) before.push_back(word.c_str());
  exec_program({}, before);
}

namespace {

// The call as strace's line shows it: past the process, which -f puts first.
std::string call_of(const std::string& line) {
  // "1234  read(0, ..." gives "read(0, ...": the first blank is at 4, the first byte past the
  // blanks at 6. A line without a blank gives an empty string, as min turns npos into the line's
  // length.
  return line.substr(std::min(line.find_first_not_of(' ', line.find(' ')), line.size()));
}

// The names in a set of calls, "poll,ppoll".
std::vector<std::string> names_in(const std::string& calls) {
  std::vector<std::string> names;
  std::stringstream set(calls);
  for (std::string name; std::getline(set, name, ',');) names.push_back(name);
  return names;
}

bool starts_with(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

}  // namespace

// Runs the program through `start` under strace and returns its log, a line for each entry, with
// the process number cut off. No value means the log could not be made or opened; an empty list
// means it held nothing. Lines on signals and exits are in it too, so callers match by how a call
// begins.
std::optional<std::vector<std::string>> traced_calls(const std::string& trace,
                                                     const std::vector<std::string>& injects,
                                                     const Start& start, Result* r) {
  std::string log;
  // The file is made to reserve its name; strace opens it again by that name.
  const int file = scratch_file(log);
  if (file < 0) return std::nullopt;
  close(file);
  // As in_child never returns here, launch does not reach its own exec, and strace starts the
  // program instead.
  const Result result = start([&] { exec_under_strace(trace, injects, log); });
  if (r != nullptr) *r = result;
  std::ifstream lines(log);
  std::optional<std::vector<std::string>> calls;
  if (lines) calls.emplace();
  for (std::string line; calls && std::getline(lines, line);) calls->push_back(call_of(line));
  std::remove(log.c_str());
  return calls;
}

Site first(const std::string& call) { return {call}; }
// The site is `call` counted from an anchor: the first logged call that begins with `from` and
// contains `holding`.
Site first_after(const std::string& call, const std::string& from, const std::string& holding) {
  return {call, from, holding};
}
// A count of 0 makes injection return at once, with no trial run and no "when", so the injection
// applies to every such call.
Site every(const std::string& call) { return {call, "", "", 0, /*count=*/0}; }
const Site first_peek_at_a_socket = {"recvmsg", "recvmsg(0,", "MSG_PEEK"};
// The closing bracket matters: it matches a recvmsg whose sole flag is MSG_DONTWAIT, not one that
// peeks as well.
const Site first_take_from_a_socket = {"recvmsg", "recvmsg(0,", "}, MSG_DONTWAIT)"};
// Four letters tell the answers, "Jest" and "Nie ", from the prompt, "Wpis", which goes to the
// same descriptor.
Site first_after_the_answer(const std::string& call, const std::string& answer) {
  return {call, "write(1, \"" + answer.substr(0, 4)};
}

// Finds by a trial run which call, by number, the site means, and returns the argument for
// strace's inject. If two reads come before an anchor that is a write, skip 1 and count 3 give
// from 2 + 1 + 1 = 4 and to 6, so "read:...:when=4..6". An empty string means the trial gave no
// log or never met the anchor. The real run must use the same `with`, or the numbers may shift.
std::string injection(const Site& site, const std::string& what, const Start& start,
                      const std::vector<std::string>& with) {
  if (site.count == 0) return site.call + ":" + what;
  const std::vector<std::string> names = names_in(site.call);
  const std::string from_call = site.from.substr(0, site.from.find('('));
  // An anchor of another kind has to be traced too, or the log would lack it. It is not counted in
  // `before`, which holds calls named in site.call alone.
  const bool another =
      !from_call.empty() && std::find(names.begin(), names.end(), from_call) == names.end();
  std::string trace = site.call + (another ? "," + from_call : "");
  for (const std::string& inject : with) trace += "," + inject.substr(0, inject.find(':'));
  const auto calls = traced_calls(trace, with, start);
  if (!calls) return "";
  int before = 0;  // calls of site.call before the anchor
  bool found = false;
  for (auto made = calls->begin(); !found && made != calls->end(); ++made) {
    bool is_call = false;
    for (const std::string& name : names) is_call = is_call || starts_with(*made, name + "(");
    found = site.from.empty()
                ? is_call
                : starts_with(*made, site.from) && made->find(site.holding) != std::string::npos;
    // The anchor itself is not counted. If it is one of the site's own calls, before + 1 is the
    // anchor; if not, it is the first such call after it.
    if (!found && is_call) ++before;
  }
  if (!found) return "";
  const int from = before + 1 + site.skip, to = from + site.count - 1;
  return site.call + ":" + what + ":when=" + std::to_string(from) +
         (to > from ? ".." + std::to_string(to) : "");
}

// Tells whether strace sees the program make this call at all, which a runner may prevent. Every
// splice fails with EINVAL in this run, so the input cannot be moved that way. No trace gives
// false, the same as a call not seen.
bool reaches_the_kernel(const std::string& call) {
  const auto calls =
      traced_calls(call + ",splice", {"splice:error=EINVAL"},
                   [](const std::function<void()>& in_child) { return run("17 rest", in_child); });
  return calls && std::any_of(calls->begin(), calls->end(), [&](const std::string& made) {
           return starts_with(made, call + "(");
         });
}

const char* const no_preadv2 = "the runner makes no preadv2 (qemu-user 7.2) for strace to fake";

// Counts calls on standard input and output by how their log line begins, so a loader's read(3, is
// left out. A poll counts if descriptor 0 or 1 is first in its list. No line can match two of
// these, so each counts at most once.
int calls_on_streams(const std::vector<std::string>& calls) {
  static const char* const on_streams[] = {"read(0,",      "write(1,",      "recvmsg(0,",
                                           "tee(0,",       "splice(0,",     "poll([{fd=0,",
                                           "poll([{fd=1,", "ppoll([{fd=0,", "ppoll([{fd=1,"};
  int counted = 0;
  for (const std::string& made : calls)
    for (const char* call : on_streams) counted += starts_with(made, call) ? 1 : 0;
  return counted;
}

// The traced names must cover all those in calls_on_streams, or calls would go uncounted. -1 means
// there was no trace; r holds the result of the same run.
int count_calls(Result& r, const Start& start, const std::vector<std::string>& injects) {
  const auto calls = traced_calls("read,write,recvmsg,tee,splice,poll,ppoll", injects, start, &r);
  return calls ? calls_on_streams(*calls) : -1;
}

// For the child alone, since it closes everything above standard error. A limit of 4 allows
// numbers 0 to 3, so one descriptor can be opened and a second at the same time fails.
void leave_no_spare_descriptor() {
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  const rlimit no_spare = {4, 4};
  setrlimit(RLIMIT_NOFILE, &no_spare);
}

// Makes one run for each answer, all on the same descriptor, so each must begin where the one
// before stopped. What remains is then read to its end, so the writers have to finish and close
// theirs.
void expect_runs_sharing(int in, const Shared& c, const std::function<void()>& in_child) {
  const std::string input = joined(c.pieces);
  SCOPED_TRACE("input " + escaped(input));
  for (const std::string& answer : c.answers) expect_answer(run_on(in, in_child), answer);
  const std::string left = read_to_end(in);
  if (!c.bounded) {
    EXPECT_EQ(left, c.left) << "what is left";
    return;
  }
  // With input "abcdef" and c.left "ef", "def" passes and "f" does not. The size test comes before
  // compare, whose start would otherwise wrap below zero.
  EXPECT_TRUE(left.size() >= c.left.size() && left.size() <= input.size() &&
              input.compare(input.size() - left.size(), left.size(), left) == 0)
      << "left " << escaped(left) << ", which must end the input and hold at least "
      << escaped(c.left);
}

// Works out what to expect when each run also takes the byte that ends its number. For "12 17\n  7
// rest\n" the runs start at 0, 3 and 6, and "rest\n" is left instead of " rest\n".
Shared taking_the_byte_after(const Shared& c) {
  const std::string input = joined(c.pieces);
  Shared after{c.name, c.pieces, {}, {}};
  std::size_t at = 0;
  for (std::size_t i = 0; i < c.answers.size(); ++i) {
    bool seven = false;
    const std::size_t end = model_number_end(input, at, seven);
    const std::size_t used = end - at;
    after.answers.push_back(seven ? yes : no);
    if (used >= short_number) {
      // After a number this long the run may have taken up to twice what it used: for at 0 and
      // used 300000, c.left begins at byte 600000, or is empty if the input is shorter. Where a
      // next run would start is then unknown, so the remaining answers are dropped.
      after.left = input.substr(std::min(at + 2 * used, input.size()));
      after.bounded = true;
      return after;
    }
    // A number that ends the input has no byte after it; min keeps `at` within the string, past
    // whose end substr would throw.
    at = std::min(end + 1, input.size());
  }
  after.left = input.substr(at);
  return after;
}

// Takes over fd and closes it at the end, which is how the reader learns that the input is over.
// Short writes are carried on; a failed one gives up that piece alone.
void write_pieces(int fd, const std::vector<std::string>& pieces, std::chrono::milliseconds pause) {
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    for (std::size_t at = 0; at < pieces[i].size();) {
      const ssize_t n = write(fd, pieces[i].data() + at, pieces[i].size() - at);
      if (n < 0) break;
      at += static_cast<std::size_t>(n);
    }
  }
  close(fd);
}

// Puts the whole input into a stream before anything reads it, and returns false if it does not
// fit. Part of it may then be in the stream already, so the caller should drop the stream.
bool fill(int fd, const std::string& all) {
  struct stat status = {};
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
    return write(fd, all.data(), all.size()) == static_cast<ssize_t>(all.size());
  int room = std::max<int>(static_cast<int>(all.size()), 1);
  // This query fails on a socket, which sends it to the branch below. The kernel may round a
  // pipe's size up, so the answer is compared with `<`; a refusal is -1 and also fails.
  if (fcntl(fd, F_GETPIPE_SZ) >= 0) {
    if (fcntl(fd, F_SETPIPE_SZ, room) < room) return false;
  } else if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);  // as far as a user may
  }
  // Nobody reads yet, so a blocking write to a full stream would wait for ever; now it fails and
  // the function returns false.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  for (std::size_t at = 0; at < all.size();) {
    const ssize_t n = write(fd, all.data() + at, all.size() - at);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// `through` builds test names from these, so they must keep to letters, digits and underscores.
std::string name_of(Stream stream) {
  switch (stream) {
    case Stream::pipe:
      return "pipe";
    case Stream::packet_pipe:
      return "packet_pipe";
    case Stream::fifo:
      return "fifo";
    case Stream::file:
      return "file";
    case Stream::socket:
      return "socket";
    case Stream::socket_with_peek_offset:
      return "socket_with_peek_offset";
    case Stream::seqpacket:
      return "seqpacket";
    case Stream::datagrams:
      return "datagrams";
    case Stream::tcp:
      return "tcp";
    case Stream::tcp6:
      return "tcp6";
  }
  return "a_stream_of_no_name";
}

namespace {

// A TCP connection over the loopback, IPv4 or IPv6 as `family` says: ends[0]
// the end that accepted it, ends[1] the one that connected.
bool tcp_connection(int ends[2], int family) {
  const int listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage address = {};
  socklen_t size = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (family == AF_INET6) {
    auto* const v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
  } else {
    auto* const v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  auto* const at = reinterpret_cast<sockaddr*>(&address);
  // The port in the zeroed address is 0, so bind picks a free one, and getsockname writes it back
  // into `address` for the connect below.
  bool made = listener >= 0 && bind(listener, at, size) == 0 && listen(listener, 1) == 0 &&
              getsockname(listener, at, &size) == 0;
  ends[1] = made ? socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  made = made && ends[1] >= 0 && connect(ends[1], at, size) == 0;
  // The listener's queue completes the connection before accept is called, which is why one thread
  // can do both in turn.
  ends[0] = made ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  // Closing the listener could change errno, which the caller reports when this fails.
  const int reason = errno;
  if (listener >= 0) close(listener);
  errno = reason;
  return made && ends[0] >= 0;
}

}  // namespace

// Without `writer` just the read end is opened and ends[1] is -1.
bool open_fifo(int ends[2], bool writer) {
  std::string folder = ::testing::TempDir() + "siedem-test-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) return false;
  const std::string fifo = folder + "/fifo";
  // Opened without waiting for each other, and read as a blocking one.
  ends[0] =
      mkfifo(fifo.c_str(), 0600) == 0 ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  // A reader is already there, so this blocking open returns at once.
  ends[1] = writer && ends[0] >= 0 ? open(fifo.c_str(), O_WRONLY | O_CLOEXEC) : -1;
  // The open descriptors keep the fifo alive without its name. It goes before the folder, which
  // must be empty to be removed.
  std::remove(fifo.c_str());
  std::remove(folder.c_str());
  return ends[0] >= 0 && (!writer || ends[1] >= 0) && fcntl(ends[0], F_SETFL, 0) == 0;
}

// Opens a stream with ends[0] to read from and ends[1] to write to; on success both belong to the
// caller.
bool open_stream(Stream stream, int ends[2]) {
  switch (stream) {
    case Stream::pipe:
      return pipe2(ends, O_CLOEXEC) == 0;
    case Stream::packet_pipe:
      // O_DIRECT puts a pipe in packet mode: a read takes from one packet at most, and what does
      // not fit its buffer is lost.
      return pipe2(ends, O_DIRECT | O_CLOEXEC) == 0;
    case Stream::fifo:
      return open_fifo(ends, true);
    case Stream::file: {
      std::string name;
      ends[0] = scratch_file(name);
      // A second open, not a dup, so that writing does not move the position ends[0] reads from.
      ends[1] = ends[0] >= 0 ? open(name.c_str(), O_WRONLY | O_CLOEXEC) : -1;
      std::remove(name.c_str());
      return ends[1] >= 0;
    }
    case Stream::tcp:
    case Stream::tcp6:
      return tcp_connection(ends, stream == Stream::tcp ? AF_INET : AF_INET6);
    case Stream::seqpacket:
    case Stream::datagrams:
      return socketpair(AF_UNIX,
                        (stream == Stream::seqpacket ? SOCK_SEQPACKET : SOCK_DGRAM) | SOCK_CLOEXEC,
                        0, ends) == 0;
    case Stream::socket:
    case Stream::socket_with_peek_offset:
      break;
  }
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  // With SO_PEEK_OFF set to 0, each peek starts where the last one ended instead of at the head of
  // the queue.
  const int offset = 0;
  return stream != Stream::socket_with_peek_offset ||
         setsockopt(ends[0], SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset) == 0;
}

// Pairs every way with every input, under names such as "pipe_filled_CR_LF" or
// "tcp_in_pieces_CR_LF". The rows keep the pointers, so the inputs must outlive them.
std::vector<SharedRow> through(const std::vector<const Shared*>& inputs,
                               const std::vector<std::pair<Stream, Writing>>& ways) {
  std::vector<SharedRow> rows;
  for (const auto& [stream, writing] : ways)
    for (const Shared* c : inputs)
      rows.push_back({c, stream, writing,
                      name_of(stream) +
                          (writing == Writing::filled_first ? "_filled_" : "_in_pieces_") +
                          c->name});
  return rows;
}

// The input and what to expect come from `c`, not from the row's own case, so a caller can pass a
// changed one, such as taking_the_byte_after returns.
void expect_runs_sharing_a_stream(const SharedRow& row, const Shared& c,
                                  const std::function<void()>& in_child) {
  // Close-on-exec: a run that held the write end would never see the end.
  int ends[2];
  ASSERT_TRUE(open_stream(row.stream, ends)) << std::strerror(errno);
  std::thread writer;
  if (row.writing == Writing::in_pieces) {
    // The thread owns ends[1] from here and closes it when done, so it must not be closed here as
    // well.
    writer = std::thread(write_pieces, ends[1], c.pieces, std::chrono::milliseconds(50));
  } else {
    const bool filled = fill(ends[1], joined(c.pieces));
    // Closed before any run starts, or the runs and the final read_to_end would wait for more
    // input.
    close(ends[1]);
    if (!filled) {
      // GTEST_SKIP returns from this function, so the read end has to be closed first.
      close(ends[0]);
      GTEST_SKIP() << "a " << name_of(row.stream)
                   << " cannot hold an input this long for this user (pipe-max-size, wmem_max)";
    }
  }
  expect_runs_sharing(ends[0], c, in_child);
  // Joined before ends[0] is closed, so the writer does not lose its reader midway; destroying a
  // thread still joinable would end the process.
  if (writer.joinable()) writer.join();
  close(ends[0]);
}

}  // namespace siedem
