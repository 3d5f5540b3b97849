// Drives the built siedem through its real interface: bytes on standard
// input, exact bytes on standard output and standard error, exit status.
//
// SIEDEM names another build of the program to drive (by default the one
// built beside these tests) and SIEDEM_RUNNER a program to start it with,
// such as wine or qemu-aarch64. SIEDEM_WINDOWS=1 says that the program is a
// Windows build, whose streams are no POSIX descriptors or terminals, and
// which cannot look into the Unix pipes and sockets that it is handed: the
// tests that need those are skipped, and Windows pipes are made for it by
// siedem_pipe_runs.exe, built beside it. SIEDEM_RANDOM_CASES sets how many
// random inputs the model test tries.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string prompt = "Wpisz dowolna liczbe: ";
const std::string yes = "Jest siedem.";
const std::string no = "Nie ma siedem.";

// Long enough for a slow sanitizer build, short enough that a hang fails.
constexpr int timeout_ms = 30000;

const char* setting(const char* name, const char* otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : otherwise;
}

const char* const program = setting("SIEDEM", SIEDEM_BINARY);
const char* const runner = setting("SIEDEM_RUNNER", nullptr);
const bool windows = std::strcmp(setting("SIEDEM_WINDOWS", "0"), "0") != 0;

#define SKIP_ON_WINDOWS() \
  if (windows) GTEST_SKIP() << "needs POSIX descriptors or a terminal"

// Replaces this process with `binary`, by default the program, given
// `args` and started by the runner; `before` comes ahead of them all, for a
// command that starts them.
[[noreturn]] void exec_program(std::vector<const char*> args = {},
                               const std::vector<const char*>& before = {},
                               const char* binary = program) {
  args.insert(args.begin(), binary);
  if (runner != nullptr) args.insert(args.begin(), runner);
  args.insert(args.begin(), before.begin(), before.end());
  args.push_back(nullptr);
  execvp(args[0], const_cast<char* const*>(args.data()));
  _exit(127);
}

struct Result {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or 128 + the signal that ended it
};

int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// C-style escapes, so that a failing input can be read and typed again; a
// long one is cut short, with its length.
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

// Runs siedem with `pieces` written to its standard input one after another,
// with a pause between them so that each arrives in a read of its own; then
// standard input is closed, or with `hold_input` only once the program has
// ended. `in_child` runs in the child just before exec, to change the
// streams the program gets.
Result run(const std::vector<std::string>& pieces, const std::function<void()>& in_child = {},
           bool hold_input = false,
           std::chrono::milliseconds pause = std::chrono::milliseconds(50)) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    signal(SIGPIPE, SIG_DFL);  // the test ignores it, and exec would keep that
    if (in_child) in_child();
    exec_program();
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);  // the program may stop reading before the end

  Result result;
  int held = -1;  // standard input, written out and kept open
  std::size_t piece = 0, offset = 0;
  pollfd fds[3] = {{in[1], POLLOUT, 0}, {out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[3] = {nullptr, &result.out, &result.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto next_piece = [&] {
    while (piece < pieces.size() && offset == pieces[piece].size()) {
      ++piece;
      offset = 0;
      if (piece < pieces.size()) std::this_thread::sleep_for(pause);
    }
    if (piece == pieces.size() && fds[0].fd >= 0) {
      if (hold_input) {
        held = fds[0].fd;
      } else {
        close(fds[0].fd);
      }
      fds[0].fd = -1;
    }
  };
  next_piece();
  while (fds[1].fd >= 0 || fds[2].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int ready = left.count() > 0 ? poll(fds, 3, static_cast<int>(left.count())) : 0;
    if (ready <= 0) {
      ADD_FAILURE() << (ready == 0 ? "siedem did not finish in time" : "poll failed");
      kill(pid, SIGKILL);
      break;
    }
    if (fds[0].fd >= 0 && fds[0].revents != 0) {
      const std::string& text = pieces[piece];
      const ssize_t n = write(fds[0].fd, text.data() + offset,
                              std::min<std::size_t>(text.size() - offset, 1 << 16));
      if (n < 0) {  // the program closed its end: the rest is not read
        piece = pieces.size();
        offset = 0;
      } else {
        offset += static_cast<std::size_t>(n);
      }
      next_piece();
    }
    for (int i = 1; i < 3; ++i) {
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
  for (const pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  if (held >= 0) close(held);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  result.status = status_of(wait_status);
  // A Windows build ends its error line as Windows does.
  for (std::size_t at; windows && (at = result.err.find("\r\n")) != std::string::npos;)
    result.err.erase(at, 1);
  return result;
}

Result run(const std::string& input, const std::function<void()>& in_child = {}) {
  return run(std::vector<std::string>{input}, in_child);
}

struct Case {
  std::string input;
  std::string answer;
};

// A run on `input` that gave `answer`, said nothing on standard error and
// ended with status 0.
void expect_answer(const Result& r, const std::string& input, const std::string& answer) {
  EXPECT_EQ(r.out, prompt + answer) << "input " << escaped(input);
  EXPECT_EQ(r.err, "") << "input " << escaped(input);
  EXPECT_EQ(r.status, 0) << "input " << escaped(input);
}

// With `hold_input`, standard input stays open until the program has ended.
void expect_answers(const std::vector<Case>& cases, bool hold_input = false) {
  for (const Case& c : cases)
    expect_answer(run(std::vector<std::string>{c.input}, {}, hold_input), c.input, c.answer);
}

TEST(Answer, MainPathsAndEdgeCases) {
  expect_answers({
      {"7\n", yes},
      {"172\n", yes},
      {"70\n", yes},
      {"777\n", yes},
      {"123\n", no},
      {"0\n", no},
      {"+27\n", yes},
      {"007\n", yes},
      {"\n\n   \t17\n", yes},  // blanks of every kind are skipped
      {"\v\f\r7", yes},
      {"abc\n", no},
      {"abc7\n", no},
      {"7abc\n", yes},
      {"12 7\n", no},  // only the first number is read
      {"1,7\n", no},
      {"0x17\n", no},
      {"7.9\n", yes},
      {"", no},
      {"   \n", no},
      {"7", yes},  // input may end right after the number
      {"+\n", no},
      {"-\n", no},
      {"+-7\n", no},
      {"- 7\n", no},
      {std::string{'\0', '7'}, no},
      {std::string{'1', '\0', '7'}, no},
      {"\xef\xbc\x97\n", no},  // a fullwidth seven is no digit
      {"2147483647\n", yes},
  });
}

TEST(Answer, NegativeNumbersAreJudgedByTheirDigits) {
  expect_answers({
      {"-7\n", yes},
      {"-17\n", yes},
      {"-70\n", yes},
      {"-2147483648\n", yes},
      {"-123\n", no},
      {"-0\n", no},
      {"-99999999999\n", no},
  });
}

TEST(Answer, NumbersOfAnyLengthKeepTheirOwnDigits) {
  expect_answers({
      {"99999999999\n", no},
      {"88888888888888\n", no},
      {"2147483648\n", yes},
      {"12345678901234567890\n", yes},
      {"-12345678901234567890\n", yes},
      {std::string(1000000, '9') + "\n", no},
      {std::string(999999, '9') + "7\n", yes},
      {"7" + std::string(999999, '0'), yes},
      {std::string(1000000, '9') + " 7\n", no},
      {std::string(300000, ' ') + "-" + std::string(300000, '0') + "7", yes},
  });
}

TEST(Answer, ArgumentsAreIgnored) {
  // The hook starts siedem itself, with arguments.
  const Result r = run("17\n", [] { exec_program({"-h", "123"}); });
  EXPECT_EQ(r.out, prompt + yes);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// A model of the behaviour, written here from scratch: where the number
// that `input` holds from `from` on ends, its blanks, sign and digits, and
// whether it has a 7.
std::size_t model_number_end(const std::string& input, std::size_t from, bool& seven) {
  seven = false;
  std::size_t i = input.find_first_not_of(" \t\n\v\f\r", from);
  if (i == std::string::npos) return input.size();
  if (input[i] == '+' || input[i] == '-') ++i;
  for (; i < input.size() && input[i] >= '0' && input[i] <= '9'; ++i)
    seven = seven || input[i] == '7';
  return i;
}

bool model_has_seven(const std::string& input) {
  bool seven = false;
  model_number_end(input, 0, seven);
  return seven;
}

struct Pieces {
  std::vector<std::string> pieces;
  std::string answer;
};

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const std::string& p : pieces) all += p;
  return all;
}

// Each input written in pieces, a read apiece; `in_child` as for run.
void expect_answers(const std::vector<Pieces>& cases, const std::function<void()>& in_child) {
  for (const Pieces& c : cases) expect_answer(run(c.pieces, in_child), joined(c.pieces), c.answer);
}

// Input that arrives in pieces: the number goes on across reads.
TEST(Answer, InputArrivingInPieces) {
  expect_answers(
      {
          {{"  ", "\n", " -", "1", "2", "7", "9", " 5\n"}, yes},
          {{"+", "7"}, yes},
          {{"12", "3", "4\n"}, no},
          {{"12", " 7\n"}, no},
          {{"12", "x7"}, no},
          {{std::string(100000, '9'), "9", "7\n"}, yes},  // a long read, then short ones
          {{std::string(100000, '1'), " 7\n"}, no},
      },
      {});
}

// A non-blocking standard input, as some programs leave a shared pipe or
// terminal, with the number still to come: the program waits for it. The
// first piece is empty, so that the program finds nothing at its first read.
TEST(Answer, NonBlockingInputIsWaitedFor) {
  SKIP_ON_WINDOWS();
  expect_answers(
      {
          {{"", "7\n"}, yes},
          {{"", "1", "7\n"}, yes},
          {{"", " \n", "-", "12", " 7\n"}, no},
      },
      [] { fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK); });
}

// The answer comes as soon as the number has ended, while the input stays
// open.
TEST(Answer, ComesWithoutWaitingForTheEndOfInput) {
  expect_answers(
      {
          {"7 ", yes},
          {"12\n", no},
          {"+70x", yes},
          {std::string(300000, '9') + " ", no},
          {std::string(300000, ' ') + "17\n", yes},
      },
      /*hold_input=*/true);
}

// A non-blocking standard output into a pipe that is full until its reader
// drains it: the program waits for room, and everything arrives.
TEST(Answer, NonBlockingOutputWaitsForRoomInAFullPipe) {
  SKIP_ON_WINDOWS();
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
  std::string filler;
  const std::string chunk(4096, 'x');
  for (ssize_t n; (n = write(out[1], chunk.data(), chunk.size())) > 0;)
    filler.append(chunk, 0, static_cast<std::size_t>(n));
  ASSERT_TRUE(errno == EAGAIN && !filler.empty()) << "the pipe did not fill";

  std::string drained;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    char buffer[1 << 16];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
      drained.append(buffer, static_cast<std::size_t>(n));
  });
  const Result r = run("7\n", [&] { dup2(out[1], 1); });
  close(out[1]);  // so that the reader sees the end once the program has gone
  reader.join();
  close(out[0]);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(drained == filler + prompt + yes)
      << "got " << drained.size() << " bytes, ending "
      << escaped(drained.substr(std::min(filler.size(), drained.size())));
}

// A new empty file in the test temp folder, open for reading and writing;
// `name` gets its name. -1 if it cannot be made.
int scratch_file(std::string& name) {
  name = ::testing::TempDir() + "siedem-test-XXXXXX";
  return mkstemp(name.data());
}

// Everything `fd` still gives, up to its end.
std::string read_to_end(int fd) {
  std::string text;
  char buffer[1 << 16];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// An input shared by several runs in turn. Each run takes one number, as a
// plain formatted read does, and leaves the rest, byte for byte, for whoever
// reads next: also where the number or the blanks before it cross the
// blocks the input is read in or the pieces it arrives in, where it is
// longer than a pipe holds, where lines end in CR LF or a Ctrl-Z byte
// follows (both are plain bytes to the reader), and where the input starts
// past 2 GiB into a file.
struct Shared {
  std::vector<std::string> pieces;  // the input, in the pieces a writer sends it in
  std::vector<std::string> answers;
  std::string left;
  off_t start = 0;  // where standard input starts in a file
};

const std::vector<Shared>& shared_inputs() {
  const std::string nines(300000, '9');
  const std::string more_than_a_pipe(3 << 20, '9');
  const off_t past_2_gib = off_t{3} << 30;
  static const std::vector<Shared> cases = {
      {{"12 17\n  7 rest\n"}, {no, yes, yes}, " rest\n"},
      {{"12 1", "7\n", "  7 rest\n"}, {no, yes, yes}, " rest\n"},
      {{""}, {no}, ""},
      {{"   \n"}, {no}, ""},
      {{"5"}, {no}, ""},
      {{"abc"}, {no}, "abc"},
      {{"-7-", "7+7"}, {yes, yes, yes}, ""},
      {{std::string(300000, ' ') + "17 tail"}, {yes}, " tail"},
      {{std::string(8190, ' ') + "12 7"}, {no, yes}, ""},
      {{nines + "7" + nines + "\nrest"}, {yes}, "\nrest"},
      {{std::string(262143, '1') + "7\n" + nines + "1 7"}, {yes, no, yes}, ""},
      {{std::string(3 << 20, '\n'), "-17 8 tail\n"}, {yes, no}, " tail\n"},
      {{more_than_a_pipe + "7", more_than_a_pipe + "\n 12 rest"}, {yes, no}, " rest"},
      {{"12 17\r\n 7 rest\r\n"}, {no, yes}, "\r\n 7 rest\r\n"},
      {{"1 27\r\n\r\n\r\n\r\n"}, {no, yes}, "\r\n\r\n\r\n\r\n"},
      {{"\r\n\r\n-17\r\n"}, {yes}, "\r\n"},
      {{"1\x1a 7 rest"}, {no, no}, "\x1a 7 rest"},  // Ctrl-Z ends the number and stays
      {{"17\x1a"}, {yes}, "\x1a"},
      {{"12 17 rest"}, {no, yes}, " rest", past_2_gib},
      {{nines + " 7\r\n"}, {no, yes}, "\r\n", past_2_gib},
  };
  return cases;
}

// strace, which these tests start the program under to hold or fake one of
// its calls.
bool have_strace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

// Replaces this process with the program under strace, which traces `call`
// and does to it what `inject` says. LeakSanitizer cannot run under ptrace;
// the other tests look for leaks.
[[noreturn]] void exec_under_strace(const char* call, const std::string& inject) {
  const char* options = std::getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS",
         ((options != nullptr ? options : "") + std::string(":detect_leaks=0")).c_str(), 1);
  const std::string trace = std::string("trace=") + call;
  const std::string what = std::string("inject=") + call + ":" + inject;
  exec_program({}, {"strace", "-f", "-o", "/dev/null", "-e", trace.c_str(), "-e", what.c_str()});
}

// In the child: one free descriptor, for the loader to open libraries
// with; the program's own pipe would need two. As with ulimit -n.
void leave_no_spare_descriptor() {
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  const rlimit no_spare = {4, 4};
  setrlimit(RLIMIT_NOFILE, &no_spare);
}

// Runs the program once for each answer of `c` with `in` as its standard
// input, then checks what `in` still gives. `in_child` runs in the child
// after that, as for run.
void expect_runs_sharing(int in, const Shared& c, const std::function<void()>& in_child = {}) {
  const std::string input = joined(c.pieces);
  for (const std::string& answer : c.answers) {
    const Result r = run(std::vector<std::string>{}, [&] {
      dup2(in, 0);
      if (in_child) in_child();
    });
    expect_answer(r, input, answer);
  }
  EXPECT_EQ(read_to_end(in), c.left) << "input " << escaped(input);
}

// What runs that each take their number and the one byte that ends it give
// and leave, as from a byte stream that cannot be looked into: a run cannot
// know that a byte ends the number before it has read it. No answers where
// a number is too long to be read so, a byte at a time.
Shared taking_the_byte_after(const Shared& c) {
  const std::string input = joined(c.pieces);
  Shared after{c.pieces, {}, {}};
  std::size_t at = 0;
  for (std::size_t i = 0; i < c.answers.size(); ++i) {
    bool seven = false;
    const std::size_t end = model_number_end(input, at, seven);
    if (end - at >= 4096) return {c.pieces, {}, {}};
    after.answers.push_back(seven ? yes : no);
    at = std::min(end + 1, input.size());
  }
  after.left = input.substr(at);
  return after;
}

TEST(Answer, RunsSharingAFileTakeANumberEach) {
  std::string name;
  const int file = scratch_file(name);
  ASSERT_GE(file, 0);
  for (const Shared& c : shared_inputs()) {
    SCOPED_TRACE("a file, from " + std::to_string(c.start));
    const std::string content = joined(c.pieces);
    ASSERT_EQ(ftruncate(file, 0), 0);
    ASSERT_EQ(pwrite(file, content.data(), content.size(), c.start),
              static_cast<ssize_t>(content.size()));
    const int in = open(name.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    ASSERT_EQ(lseek(in, c.start, SEEK_SET), c.start);
    expect_runs_sharing(in, c);
    close(in);
  }
  close(file);
  std::remove(name.c_str());
}

// Writes `pieces` to `fd`, with a pause before each but the first so that
// it arrives on its own, then closes `fd`.
void write_pieces(int fd, const std::vector<std::string>& pieces) {
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (std::size_t at = 0; at < pieces[i].size();) {
      const ssize_t n = write(fd, pieces[i].data() + at, pieces[i].size() - at);
      if (n < 0) break;
      at += static_cast<std::size_t>(n);
    }
  }
  close(fd);
}

// Makes the pipe or socket `fd` room for `all` and writes it in without
// waiting; false if it cannot hold it all.
bool fill(int fd, const std::string& all) {
  int room = std::max<int>(static_cast<int>(all.size()), 1);
  if (fcntl(fd, F_GETPIPE_SZ) >= 0) {
    if (fcntl(fd, F_SETPIPE_SZ, room) < room) return false;
  } else if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);  // as far as a user may
  }
  fcntl(fd, F_SETFL, O_NONBLOCK);
  for (std::size_t at = 0; at < all.size();) {
    const ssize_t n = write(fd, all.data() + at, all.size() - at);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// The inputs that runs share through a stream: a pipe or a stream socket,
// filled before the first run, where it can hold them all, or written in
// pieces while the runs go on; or a FIFO; or a stream socket with a peek
// offset (SO_PEEK_OFF). `expected` gives what the runs give and leave, by
// default each row's own; a row it gives no answers for is passed over.
// `in_child` as for expect_runs_sharing.
void expect_runs_sharing_a_stream(const std::vector<std::string>& hows,
                                  const std::function<Shared(const Shared&)>& expected = {},
                                  const std::function<void()>& in_child = {}) {
  std::string folder = ::testing::TempDir() + "siedem-test-XXXXXX";
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  const std::string fifo = folder + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const Shared& row : shared_inputs()) {
    if (row.start != 0) continue;  // a stream has no offset
    const Shared c = expected ? expected(row) : row;
    if (c.answers.empty()) continue;
    for (const std::string& how : hows) {
      SCOPED_TRACE(how);
      // Close-on-exec: a run that held the write end would never see the end.
      int ends[2];
      if (how == "a FIFO") {
        // Opened without waiting for each other, and read as a blocking one.
        ends[0] = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ends[1] = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_TRUE(ends[0] >= 0 && ends[1] >= 0 && fcntl(ends[0], F_SETFL, 0) == 0);
      } else if (how.find("socket") != std::string::npos) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        const int offset = 0;
        if (how.find("peek offset") != std::string::npos) {
          ASSERT_EQ(setsockopt(ends[0], SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset), 0);
        }
      } else {
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
      }
      std::thread writer;
      if (how.find("filled first") == std::string::npos) {
        writer = std::thread(write_pieces, ends[1], c.pieces);
      } else {
        const bool held = fill(ends[1], joined(c.pieces));
        close(ends[1]);
        if (!held) {  // more than it can hold
          close(ends[0]);
          continue;
        }
      }
      expect_runs_sharing(ends[0], c, in_child);
      if (writer.joinable()) writer.join();
      close(ends[0]);
    }
  }
  std::remove(fifo.c_str());
  std::remove(folder.c_str());
}

TEST(Answer, RunsSharingAPipeTakeANumberEach) {
  if (windows) GTEST_SKIP() << "a Unix pipe handed to Wine cannot be looked into";
  expect_runs_sharing_a_stream({"a pipe filled first", "a pipe written in pieces", "a FIFO"});
}

// As Node.js's spawn and inetd-style services give standard input.
TEST(Answer, RunsSharingAStreamSocketTakeANumberEach) {
  if (windows) GTEST_SKIP() << "a Unix socket handed to Wine cannot be looked into";
  expect_runs_sharing_a_stream({"a socket filled first", "a socket written in pieces"});
}

// Where a pipe cannot be looked into, a run reads it a byte at a time while
// its number is short, and so takes the number and the byte that ends it:
// where tee fails, as on a kernel or in a sandbox without it (made so by
// strace), and where no descriptor is left for the program's own pipe; for
// a Windows build, any Unix pipe.
TEST(Answer, RunsSharingAPipeThatCannotBeLookedIntoTakeTheByteAfterEachNumber) {
  const std::vector<std::string> hows = {"a pipe filled first", "a pipe written in pieces"};
  if (windows) {
    expect_runs_sharing_a_stream(hows, taking_the_byte_after);
    return;
  }
  {
    SCOPED_TRACE("no descriptor left for the program's own pipe");
    expect_runs_sharing_a_stream(hows, taking_the_byte_after, leave_no_spare_descriptor);
  }
  if (!have_strace()) GTEST_SKIP() << "needs strace, to make tee fail";
  SCOPED_TRACE("tee and splice failing with ENOSYS");
  expect_runs_sharing_a_stream(hows, taking_the_byte_after,
                               [] { exec_under_strace("tee,splice", "error=ENOSYS"); });
}

// Where SO_PEEK_OFF is on, a peek begins where the last one ended, not at
// the head, so the socket is read as one that cannot be looked into.
TEST(Answer, RunsSharingASocketWithAPeekOffsetTakeTheByteAfterEachNumber) {
  if (windows) GTEST_SKIP() << "needs Unix sockets";
  expect_runs_sharing_a_stream(
      {"a socket with a peek offset, filled first", "a socket with a peek offset, in pieces"},
      taking_the_byte_after);
}

// Datagram and sequenced-packet sockets, whose reads take one record and
// drop what they leave of it: a record is judged whole, however long, and
// a number may go on into the next record, as with a plain read. What
// follows the number in its record goes with it; later records stay whole.
TEST(Answer, RecordsAreJudgedWholeAndLaterOnesStay) {
  if (windows) GTEST_SKIP() << "needs Unix sockets";
  const std::vector<std::string> records = {"12 17 rest",
                                            "1",
                                            "7 x",
                                            std::string(5000, '1') + "7" + "123 tail",
                                            std::string(4096, '1') + "7 rest",
                                            "next"};
  for (const int type : {SOCK_DGRAM, SOCK_SEQPACKET}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "datagrams" : "sequenced packets");
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends), 0);
    for (const std::string& record : records)
      ASSERT_EQ(send(ends[1], record.data(), record.size(), MSG_DONTWAIT),
                static_cast<ssize_t>(record.size()));
    for (const std::string& answer : {no, yes, yes, yes})
      expect_answer(run(std::vector<std::string>{}, [&] { dup2(ends[0], 0); }), "the records",
                    answer);
    // Without waiting: a datagram socket never ends.
    std::vector<std::string> left;
    char buffer[1 << 13];
    for (ssize_t n; (n = recv(ends[0], buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
      left.emplace_back(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(left, std::vector<std::string>{"next"});
    close(ends[0]);
    close(ends[1]);
  }
}

// A TCP connection over the loopback: ends[0] the end that accepted it,
// ends[1] the one that connected; false if it cannot be made.
bool tcp_connection(int ends[2]) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  auto* const at = reinterpret_cast<sockaddr*>(&address);
  bool made = listener >= 0 && bind(listener, at, size) == 0 && listen(listener, 1) == 0 &&
              getsockname(listener, at, &size) == 0;
  ends[1] = made ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  made = made && ends[1] >= 0 && connect(ends[1], at, size) == 0;
  ends[0] = made ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  if (listener >= 0) close(listener);
  return made && ends[0] >= 0;
}

// A low-water mark (SO_RCVLOWAT) holds a read back until that many bytes
// have come, or as many as it asks for: a run answers as soon as its number
// has ended, as a plain read would. The mark is 3, and only "12\n" comes,
// the writer staying; over TCP and a Unix socket.
TEST(Answer, ALowWaterMarkHoldsNoAnswerBack) {
  if (windows) GTEST_SKIP() << "needs Unix sockets";
  for (const bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "TCP" : "a Unix socket");
    int ends[2];
    ASSERT_TRUE(tcp ? tcp_connection(ends)
                    : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    const int mark = 3;
    ASSERT_EQ(setsockopt(ends[0], SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark), 0);
    ASSERT_EQ(write(ends[1], "12\n", 3), 3);
    expect_answer(run(std::vector<std::string>{}, [&] { dup2(ends[0], 0); }), "12\n", no);
    // A TCP run takes the line end after its number too.
    char left[4] = {};
    EXPECT_EQ(recv(ends[0], left, sizeof left, MSG_DONTWAIT), tcp ? -1 : 1);
    EXPECT_EQ(left[0], tcp ? '\0' : '\n');
    close(ends[0]);
    close(ends[1]);
  }
}

// A pipe whose writer sends packets (O_DIRECT), filled first: a read takes
// at most one packet and drops what it leaves of it. Every answer is right
// and every packet stays whole but for what a run took of it.
TEST(Answer, RunsSharingAPacketPipeTakeANumberEach) {
  if (windows) GTEST_SKIP() << "a Unix pipe handed to Wine cannot be looked into";
  // The only 7 just past 256 KiB or 512 KiB, in the packet that a look of
  // that size cuts short, 64 or 128 bytes in.
  auto seven_in_packet = [](std::size_t packet) {
    std::vector<std::string> packets(packet - 1, std::string(4095, '1'));
    packets.push_back(std::string(300, '1') + "7" + std::string(50, '1') + " rest");
    packets.push_back(" next");
    return packets;
  };
  const std::vector<Shared> cases = {
      {seven_in_packet(65), {yes}, " rest next"},   {seven_in_packet(129), {yes}, " rest next"},
      {{"12", " 17", " rest"}, {no, yes}, " rest"},  // numbers that end at a packet's start
      {{"12 17", " rest"}, {no, yes}, " rest"},      // and inside a packet
      {{"-", "7", "7 8"}, {yes, no}, ""},            // a number across packets
  };
  for (const Shared& c : cases) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_DIRECT | O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(ends[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
    for (const std::string& packet : c.pieces)
      ASSERT_EQ(write(ends[1], packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
    close(ends[1]);
    expect_runs_sharing(ends[0], c);
    close(ends[0]);
  }
}

// Where nothing can be given back, what a run takes is bounded by the bytes
// its number used, U, its blanks included, however the input arrives: from
// a byte stream that cannot be looked into, the one byte that ends the
// number while U is under 4 KiB, and past a longer one at most U. Here it
// is a pipe with no descriptor left for the program's own; for a Windows
// build, a Unix pipe. Rows of one piece are in the pipe before the run, as
// are numbers of 4096 * (2^k - 1) bytes, which reads that doubled per look
// would pass; the others come a piece at a time.
TEST(Answer, WhereNothingCanBeGivenBackARunTakesNoMoreThanItsNumberUsed) {
  struct Row {
    std::vector<std::string> pieces;
    std::string answer;
  };
  const std::string rest(500000, 'x');
  std::vector<Row> rows = {
      {{"12 " + rest}, no},
      {{"7\n" + rest}, yes},
      {{"1", "2", "3", "4", "5", "6", "7", "8", " " + rest}, yes},
      {{"1", " " + rest}, no},
      {{" ", "\n", "-", "1", std::string(5000, '2'), " " + rest}, no},
      {{std::string(10000, '9') + "7 " + rest}, yes},
      {{std::string(300000, ' ') + "17 " + rest}, yes},
  };
  for (const int length : {4096, 3 * 4096, 7 * 4096, 15 * 4096})
    rows.push_back({{std::string(static_cast<std::size_t>(length) - 1, '1') + "7 " + rest}, yes});
  for (const Row& row : rows) {
    const std::string input = joined(row.pieces);
    bool seven = false;
    const std::size_t used = model_number_end(input, 0, seven);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    std::thread writer;
    if (row.pieces.size() == 1) {
      ASSERT_TRUE(fill(ends[1], input));
      close(ends[1]);
    } else {
      writer = std::thread(write_pieces, ends[1], row.pieces);
    }
    const Result r = run(std::vector<std::string>{}, [&] {
      dup2(ends[0], 0);
      if (!windows) leave_no_spare_descriptor();
    });
    expect_answer(r, input, row.answer);
    const std::string left = read_to_end(ends[0]);
    if (writer.joinable()) writer.join();
    close(ends[0]);
    const std::size_t taken = input.size() - std::min(left.size(), input.size());
    EXPECT_TRUE(input.compare(taken, std::string::npos, left) == 0)
        << "what is left is not the end of the input " << escaped(input);
    EXPECT_GE(taken, used) << "input " << escaped(input);
    EXPECT_LE(taken - std::min(taken, used), used < 4096 ? 1 : used)
        << "taken past a number of " << used << " bytes, input " << escaped(input);
  }
}

// A Windows build on Windows pipes, made as cmd.exe makes them by
// siedem_pipe_runs.exe, built beside it: it runs the program once for each
// answer, writing " STATUS\n" after each, then writes what is left. The
// pipe is filled before the first run, or written in pieces while the runs
// go on; and it is a plain pipe, or a named pipe read in message mode, each
// piece a message, where a read shorter than a message leaves its rest.
TEST(Answer, RunsSharingAWindowsPipeTakeANumberEach) {
  if (!windows) GTEST_SKIP() << "for a Windows build";
  const std::string path = program;
  const std::string runs = path.substr(0, path.find_last_of("/\\") + 1) + "siedem_pipe_runs.exe";
  ASSERT_EQ(access(runs.c_str(), F_OK), 0)
      << runs << " is missing: the project's CMake builds it beside a Windows build";
  for (const Shared& c : shared_inputs()) {
    if (c.start != 0) continue;  // a pipe has no offset
    std::string want;
    for (const std::string& answer : c.answers) want += prompt + answer + " 0\n";
    const std::string count = std::to_string(c.answers.size());
    for (const char* how : {"filled", "pieces"}) {
      for (const char* pipe : {"bytes", "messages"}) {
        SCOPED_TRACE(std::string(how) + ", " + pipe);
        const bool filled = std::strcmp(how, "filled") == 0;
        const Result r = run(filled ? std::vector<std::string>{joined(c.pieces)} : c.pieces, [&] {
          std::vector<const char*> args = {program, count.c_str(), how};
          if (std::strcmp(pipe, "messages") == 0) args.push_back(pipe);
          exec_program(args, {}, runs.c_str());
        });
        EXPECT_EQ(r.out, want + c.left) << "input " << escaped(joined(c.pieces));
        EXPECT_EQ(r.err, "") << "input " << escaped(joined(c.pieces));
        EXPECT_EQ(r.status, 0) << "input " << escaped(joined(c.pieces));
      }
    }
  }
}

// A here-document, which bash 5.1 and later pass through a pipe when it is
// short: the shell runs the program once for each answer, then cat. The
// rows that a here-document can hold, text that ends in a line end.
TEST(Answer, RunsSharingAHereDocumentTakeANumberEach) {
  if (windows) GTEST_SKIP() << "a Unix pipe handed to Wine cannot be looked into";
  for (const Shared& c : shared_inputs()) {
    const std::string text = joined(c.pieces);
    if (c.start != 0 || text.empty() || text.back() != '\n' || text.size() > 4096) continue;
    std::string want;
    for (const std::string& answer : c.answers) want += prompt + answer + " 0\n";
    const Result r = run(std::vector<std::string>{}, [&] {
      setenv("TEXT", text.substr(0, text.size() - 1).c_str(), 1);  // bash adds the line end
      setenv("RUNS", std::to_string(c.answers.size()).c_str(), 1);
      const char* const script = R"({
  [ -p /dev/stdin ] || { echo 'the here-document is no pipe'; exit 1; }
  for _ in $(seq "$RUNS"); do "$@"; echo " $?"; done
  cat
} <<EOF
${TEXT}
EOF
)";
      exec_program({}, {"bash", "-c", script, "bash"});
    });
    EXPECT_EQ(r.out, want + c.left) << "here-document " << escaped(text);
    EXPECT_EQ(r.err, "") << "here-document " << escaped(text);
    EXPECT_EQ(r.status, 0) << "here-document " << escaped(text);
  }
}

// Another reader on the same pipe or socket takes the first number after a
// run has looked and before it takes: the run judges what it took, not what
// it looked at, and what follows stays for the next reader. strace holds the
// run's first look for a second; the other reader takes once the prompt is
// out, which the run writes just before it looks.
TEST(Answer, AnotherReaderTakingBetweenLookAndTake) {
  if (windows) GTEST_SKIP() << "a Unix pipe or socket handed to Wine cannot be looked into";
  if (!have_strace()) GTEST_SKIP() << "needs strace";
  for (const char* call : {"tee", "recvfrom"}) {
    SCOPED_TRACE(call);
    int ends[2], out[2];
    ASSERT_EQ(std::strcmp(call, "tee") == 0
                  ? pipe2(ends, O_CLOEXEC)
                  : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends),
              0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const std::string input = "17 23 rest";
    ASSERT_EQ(write(ends[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(ends[0], 0);
      dup2(out[1], 1);
      exec_under_strace(call, "delay_exit=1000000:when=1");
    }
    close(out[1]);
    std::string shown(prompt.size(), '\0');
    ASSERT_EQ(read(out[0], shown.data(), shown.size()), static_cast<ssize_t>(shown.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    char other[2] = {};
    pollfd ready = {ends[0], POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, timeout_ms), 1);
    EXPECT_EQ(read(ends[0], other, sizeof other), 2);
    const std::string answer = read_to_end(out[0]);
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    close(out[0]);
    close(ends[1]);
    EXPECT_EQ(std::string(other, sizeof other), "17") << "the other reader's";
    EXPECT_EQ(shown + answer, prompt + no) << "the run took 23";
    EXPECT_EQ(status_of(wait_status), 0);
    EXPECT_EQ(read_to_end(ends[0]), " rest");
    close(ends[0]);
  }
}

// tee finds the pipe empty, and gives 0, when another reader emptied it
// between tee's look and its copy; with a writer still there, that is no
// end of input, however many such zeros come in a row. strace makes the
// run's first one, two or three tees give 0, with part of the number in the
// pipe or none of it; the rest of the number comes half a second later.
TEST(Answer, TeeGivingNothingWhileAWriterIsLeftIsNoEnd) {
  if (windows) GTEST_SKIP() << "a Unix pipe handed to Wine cannot be looked into";
  if (!have_strace()) GTEST_SKIP() << "needs strace";
  for (const std::string when : {"1", "1..2", "1..3"}) {
    for (const std::vector<std::string>& pieces :
         {std::vector<std::string>{"1", "7 "}, std::vector<std::string>{"", "7 "}}) {
      const Result r = run(
          pieces, [&] { exec_under_strace("tee", "retval=0:when=" + when); },
          /*hold_input=*/true, std::chrono::milliseconds(500));
      expect_answer(r, joined(pieces) + ", zeros from tee " + when, yes);
    }
  }
}

// Pipes are grown only once a number has used more than a pipe holds
// unless grown, 64 KiB, so that the writer waits less, and never made
// smaller; an input that cannot be read is not touched. A short number, or
// blanks before it, leave the pipe alone however they arrive.
TEST(Answer, APipeIsGrownOnlyForALongNumberAndNeverMadeSmaller) {
  SKIP_ON_WINDOWS();
  struct Row {
    int size;  // of the pipe, before the run
    std::vector<std::string> pieces;
    std::string answer;
    int after;
  };
  const std::string digits(3 << 20, '9');
  const std::vector<Row> rows = {
      {1 << 16, {"17\n"}, yes, 1 << 16},
      {1 << 16, {"\n", "12 "}, no, 1 << 16},
      {1 << 16, {"1", "2 "}, no, 1 << 16},
      {1 << 16, {" ", "7"}, yes, 1 << 16},
      {1 << 16, {std::string(60000, '9'), " "}, no, 1 << 16},
      {1 << 16, {digits}, no, 1 << 20},
      {4 << 20, {digits}, no, 4 << 20},  // more than pipe-max-size allows a user
  };
  for (const Row& row : rows) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    if (fcntl(ends[1], F_SETPIPE_SZ, row.size) != row.size) {
      close(ends[0]);
      close(ends[1]);
      continue;  // not as root
    }
    std::thread writer(write_pieces, ends[1], row.pieces);
    const std::string input = joined(row.pieces);
    expect_answer(run(std::vector<std::string>{}, [&] { dup2(ends[0], 0); }), input, row.answer);
    writer.join();
    EXPECT_EQ(fcntl(ends[0], F_GETPIPE_SZ), row.after) << "input " << escaped(input);
    close(ends[0]);
  }

  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const Result r = run("", [&] { dup2(ends[1], 0); });  // the write end
  EXPECT_EQ(r.err, "siedem: cannot read standard input: Bad file descriptor\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(fcntl(ends[0], F_GETPIPE_SZ), 1 << 16) << "the write end given as input";
  close(ends[0]);
  close(ends[1]);
}

// Runs waiting on their input, each after a blank line, cost their user no
// more of the user's share of pipe room (pipe-user-pages-soft) than pipes
// of the usual 64 KiB: that user's next pipe still gets 64 KiB and can
// grow. As root, the runs are started as a user of their own, which has no
// other pipes.
TEST(Answer, RunsWaitingOnInputLeaveTheirUsersPipesAlone) {
  SKIP_ON_WINDOWS();
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to start the runs as another user";
  constexpr int runs = 120;
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t user = fork();
  if (user == 0) {
    const gid_t gid = 54321;
    if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(54321) != 0) _exit(1);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) _exit(1);
    std::vector<int> inputs;
    for (int i = 0; i < runs; ++i) {
      int in[2];
      if (pipe2(in, O_CLOEXEC) != 0 || write(in[1], "\n", 1) != 1) _exit(1);
      if (fork() == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        exec_program();
      }
      close(in[0]);
      inputs.push_back(in[1]);
    }
    close(out[1]);
    // Every run has written its prompt and is waiting on its input.
    char buffer[256];
    std::size_t prompts = 0;
    for (ssize_t n;
         prompts < runs * prompt.size() && (n = read(out[0], buffer, sizeof buffer)) > 0;)
      prompts += static_cast<std::size_t>(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int next[2];
    if (pipe2(next, O_CLOEXEC) != 0) _exit(1);
    const int sizes[2] = {fcntl(next[1], F_GETPIPE_SZ), fcntl(next[1], F_SETPIPE_SZ, 1 << 20)};
    if (write(report[1], sizes, sizeof sizes) != sizeof sizes) _exit(1);
    for (const int in : inputs) close(in);
    while (wait(nullptr) > 0) {
    }
    _exit(0);
  }
  close(report[1]);
  int sizes[2] = {0, 0};
  const ssize_t n = read(report[0], sizes, sizeof sizes);
  close(report[0]);
  int wait_status = 0;
  waitpid(user, &wait_status, 0);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof sizes)) << "the runs could not be started as user 54321";
  EXPECT_EQ(sizes[0], 1 << 16) << "the user's next pipe, with " << runs << " runs waiting";
  EXPECT_EQ(sizes[1], 1 << 20) << "that pipe, grown to 1 MiB";
  EXPECT_EQ(status_of(wait_status), 0);
}

// Makes `fd` the file at `path`, in the child before exec.
void reopen(int fd, const char* path, int flags) {
  const int opened = open(path, flags);
  dup2(opened, fd);
  close(opened);
}

// A failed read or write is no answer: one line on standard error, status 1.
TEST(Failure, ReadAndWriteErrorsAreReported) {
  struct Failure {
    const char* name;
    std::function<void()> in_child;
    std::string out;  // what reaches the pipe, when standard output is one
    std::string err;
    bool posix_only = true;
  };
  const std::vector<Failure> cases = {
      {"a directory as input", [] { reopen(0, "/", O_RDONLY | O_DIRECTORY); }, prompt,
       "siedem: cannot read standard input: Is a directory\n"},
      {"closed input", [] { close(0); }, prompt,
       "siedem: cannot read standard input: Bad file descriptor\n"},
      {"a full device as output", [] { reopen(1, "/dev/full", O_WRONLY); }, "",
       "siedem: cannot write standard output: No space left on device\n", false},
      {"closed output", [] { close(1); }, "",
       "siedem: cannot write standard output: Bad file descriptor\n"},
  };
  for (const Failure& c : cases) {
    if (windows && c.posix_only) continue;
    const Result r = run("17\n", c.in_child);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
  }
}

// Output that fails part-way, at a file size limit set as a shell's ulimit
// sets it, with SIGXFSZ left to kill: what was written stays, cut short, and
// the failure is reported.
TEST(Failure, AnswerCutShortIsReported) {
  SKIP_ON_WINDOWS();
  std::string name;
  const int file = scratch_file(name);
  ASSERT_GE(file, 0);
  for (const std::size_t room : {prompt.size(), prompt.size() + 2}) {
    ASSERT_EQ(ftruncate(file, 0), 0);
    ASSERT_EQ(lseek(file, 0, SEEK_SET), 0);
    const Result r = run("17\n", [&] {
      dup2(file, 1);
      signal(SIGXFSZ, SIG_DFL);
      const rlimit limit = {room, room};
      setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(r.err, "siedem: cannot write standard output: File too large\n") << room;
    EXPECT_EQ(r.status, 1) << room;
    std::string written(64, '\0');
    const ssize_t n = pread(file, written.data(), written.size(), 0);
    written.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    EXPECT_EQ(written, (prompt + yes).substr(0, room)) << "what reached the file";
  }
  close(file);
  std::remove(name.c_str());
}

#if defined(__SANITIZE_ADDRESS__)
#define SIEDEM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIEDEM_SANITIZED 1
#endif
#endif

// The program allocates nothing, so under a tight memory limit a run either
// cannot be loaded at all or answers; it never starts and then fails.
TEST(Failure, TightMemoryLimitLoadsAndAnswersOrNotAtAll) {
#ifdef SIEDEM_SANITIZED
  GTEST_SKIP() << "the sanitizers need more address space than these limits give";
#endif
  // Under a runner the limit would fall on the runner.
  if (runner != nullptr) GTEST_SKIP() << "the limit would measure " << runner;
  bool answered = false;
  for (rlim_t kib = 1024; kib <= (64 << 10) && !answered; kib += 16) {
    const Result r = run("7\n", [kib] {
      const rlimit limit = {kib << 10, kib << 10};
      setrlimit(RLIMIT_AS, &limit);
    });
    answered = r.status == 0;
    if (answered) {
      EXPECT_EQ(r.out, prompt + yes) << kib << " KiB";
    } else {  // the loader could not map the libraries, or exec failed
      ASSERT_EQ(r.status, 127) << "with " << kib << " KiB of address space: " << r.err;
    }
  }
  EXPECT_TRUE(answered);
}

// The program on a pseudo-terminal, as a user at a console sees it.
class Terminal : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_ON_WINDOWS(); }

  // Starts the program on a new terminal; `ahead` is typed before it starts,
  // so that the terminal holds it queued when the program first reads.
  void start(const std::string& ahead = "") {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0) << "openpty failed";
    type(ahead);
    std::this_thread::sleep_for(std::chrono::milliseconds(ahead.empty() ? 0 : 100));
    pid_ = fork();
    ASSERT_GE(pid_, 0) << "fork failed";
    if (pid_ == 0) {
      close(master_);
      if (login_tty(slave_) != 0) _exit(127);
      exec_program();
    }
  }

  void TearDown() override { stop(); }

  // Ends the program if it still runs, and closes its terminal.
  void stop() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    pid_ = master_ = slave_ = -1;
    exited_ = false;
    screen_.clear();
  }

  void type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Everything on the screen so far, once it ends with `text` or `ms` have
  // passed.
  std::string screen(const std::string& text, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (!text.empty() && screen_.size() >= text.size() &&
          screen_.compare(screen_.size() - text.size(), text.size(), text) == 0)
        break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p = {master_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[256];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      screen_.append(buffer, static_cast<std::size_t>(n));
    }
    return screen_;
  }

  // What the terminal still holds for its next reader, a line at a time.
  std::string left_unread() {
    std::string text;
    fcntl(slave_, F_SETFL, fcntl(slave_, F_GETFL) | O_NONBLOCK);
    char buffer[256];
    for (ssize_t n; (n = read(slave_, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

  bool running() { return exit_status(0) == -1; }

  // The exit status, waiting at most `ms` for it; -1 if it has not come.
  int exit_status(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      int wait_status = 0;
      if (waitpid(pid_, &wait_status, WNOHANG) == pid_) {
        exited_ = true;
        return status_of(wait_status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;
  bool exited_ = false;
  std::string screen_;
};

TEST_F(Terminal, PromptsWaitsThroughBlankLinesAndAnswersOnEnter) {
  start();
  EXPECT_EQ(screen(prompt, timeout_ms), prompt);
  EXPECT_TRUE(running()) << "it must wait for a number";

  type("\n   \n");
  const std::string blanks = prompt + "\r\n   \r\n";
  EXPECT_EQ(screen("never shown", 300), blanks) << "no answer to blank lines";
  EXPECT_TRUE(running()) << "blank lines must keep it waiting";

  type("172\n");
  EXPECT_EQ(screen(yes, timeout_ms), blanks + "172\r\n" + yes);
  EXPECT_EQ(exit_status(timeout_ms), 0) << "it must end with no further input";
}

TEST_F(Terminal, InputEndingAtOnceGetsTheNoAnswer) {
  start();
  EXPECT_EQ(screen(prompt, timeout_ms), prompt);
  type("\x04");  // the end-of-input key
  EXPECT_EQ(screen(no, timeout_ms), prompt + no);
  EXPECT_EQ(exit_status(timeout_ms), 0);
}

// Keys typed before the program reads: it takes what a plain formatted read
// takes, the end of input where it was typed, and leaves the rest on the
// terminal for the shell. ^D ends a line without a line end, or, at the
// start of a line, ends the input.
TEST_F(Terminal, KeysTypedAheadAreTakenAsFarAsTheNumberGoes) {
  struct Ahead {
    std::string keys;
    std::string answer;
    std::string left;
  };
  const std::string end = "\x04";  // ^D
  const std::vector<Ahead> cases = {
      {end + "7\n", no, "7\n"},              // the input ends before the 7
      {"1" + end + end + "7\n", no, "7\n"},  // 1, then the input ends
      {"1" + end + "7\n", yes, ""},          // 1 and 7 make 17
      {"12\nls\n", no, "ls\n"},              // the next line is the shell's
      {"\n\n17\nls\n", yes, "ls\n"},         // blank lines are skipped
      {"1" + end + "2\nls\n", no, "ls\n"},   // 12 ends with its line
      {"7 " + end + "ls\n", yes, "ls\n"},    // 7 ends before ^D
  };
  for (const Ahead& c : cases) {
    stop();
    start(c.keys);
    EXPECT_EQ(exit_status(timeout_ms), 0) << "keys " << escaped(c.keys);
    const std::string shown = screen(c.answer, 1000);
    EXPECT_EQ(shown.substr(shown.size() - std::min(shown.size(), prompt.size() + c.answer.size())),
              prompt + c.answer)
        << "keys " << escaped(c.keys);
    EXPECT_EQ(left_unread(), c.left) << "keys " << escaped(c.keys);
  }
}

// Inputs shaped like numbers and not, from a fixed seed, against the model.
std::string random_input(std::mt19937& rng) {
  auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  auto pick = [&](const std::vector<std::string>& choices) {
    return choices[below(choices.size())];
  };
  std::string input;
  const std::string blanks = " \t\n\v\f\r";
  for (std::size_t n = below(4) == 0 ? below(8) : 0; n > 0; --n)
    input += blanks[below(blanks.size())];
  input += pick({"", "", "", "+", "-", "++", "-+", "+-", "--"});
  const std::size_t lengths[] = {0, 1, 2, 9, 10, 11, 19, 20, 100, 5000};
  const std::size_t length = below(lengths[below(std::size(lengths))] + 1);
  const std::string digits = below(2) == 0 ? "012345689" : "0123456789";
  for (std::size_t i = 0; i < length; ++i) input += digits[below(digits.size())];
  if (length > 0 && below(8) == 0) input[input.size() - 1 - below(length)] = '7';
  input += pick({"", "\n", " 7", " 123\n", "7", "abc", "x7", ",7", ".7", "e7",
                 std::string{'\0', '7'}, std::string{'\x80', '7'}, "\xff", "\r\n", "\t7\n"});
  return input;
}

TEST(Model, RandomInputsGiveTheModelsAnswer) {
  std::mt19937 rng(20261216);
  const long cases = std::strtol(setting("SIEDEM_RANDOM_CASES", "4000"), nullptr, 10);
  for (long i = 0; i < cases; ++i) {
    const std::string input = random_input(rng);
    const Result r = run(input);
    const std::string want = prompt + (model_has_seven(input) ? yes : no);
    if (r.out != want || r.status != 0) {
      ADD_FAILURE() << "input " << escaped(input) << "\nwant " << escaped(want)
                    << " status 0\ngot  " << escaped(r.out) << " status " << r.status;
      break;
    }
  }
}

TEST(Model, TensOfMegabytesThroughAPipe) {
  const std::string nines(32 << 20, '9');
  expect_answers({{nines, no}, {nines + "7", yes}});
}

}  // namespace
