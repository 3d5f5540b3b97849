// SPDX-License-Identifier: MIT
//
// Races with another reader of the same pipe or socket, held by strace.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "harness.h"

namespace siedem {
namespace {

// What the writer does once the other reader has taken: sends `later` once
// the answer has come; leaves; or sends `later` while the run waits for it,
// after the run has taken, and then leaves.
enum class Writer { sends_after_the_answer, leaves, sends_while_the_run_waits };
// How a pipe's take is made: with splice; or, strace refusing every
// splice, with a read that does not wait; or, strace refusing that too,
// with a read of no more than the pipe holds.
enum class Take { splice, read, read_of_what_is_held };

// Columns: what the row shows; the peek that strace holds; what the stream
// holds before the run, its writer staying; what the other reader takes;
// the answer; what the writer sends later; what is then left for the next
// reader; what the writer does; how a pipe's take is made.
struct Race {
  std::string name;
  const char* call;
  std::string input;
  std::string other;
  std::string answer;
  std::string later;
  std::string left;
  Writer writer;
  Take take;
};

// Another reader on the same pipe or socket takes bytes after a run has
// peeked and before it takes: the run judges what it took, not what it
// peeked at, waits only for bytes its number still needs, and what follows
// stays for the next reader. strace holds the run's first peek for a
// second; the other reader takes once the prompt is out, which the run
// writes just before it peeks.
class AnotherReader : public ::testing::TestWithParam<Race> {};

TEST_P(AnotherReader, TakingBetweenPeekAndTake) {
  SKIP_IF(!have_strace(), "needs strace");
  const Race& row = GetParam();
  const bool splice_refused = row.take != Take::splice;
  const bool tee = std::strcmp(row.call, "tee") == 0;
  const Stream stream = tee ? Stream::pipe : Stream::socket;
  // The first peek, found in a run on the same input.
  const std::string hold =
      injection(tee ? first("tee") : first_peek_at_a_socket, "delay_exit=1000000",
                [&](const std::function<void()>& traced) {
                  int ends[2];
                  if (!open_stream(stream, ends) || !fill(ends[1], row.input)) return Result{};
                  close(ends[1]);
                  const Result r = run_on(ends[0], traced);
                  close(ends[0]);
                  return r;
                });
  ASSERT_NE(hold, "");
  std::vector<std::string> injects = {hold};
  if (splice_refused) injects.push_back("splice:error=EINVAL");
  if (row.take == Take::read_of_what_is_held) injects.push_back("preadv2:error=EOPNOTSUPP");
  int ends[2], out[2];
  ASSERT_TRUE(open_stream(stream, ends));
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(write(ends[1], row.input.data(), row.input.size()),
            static_cast<ssize_t>(row.input.size()));
  const std::string calls = std::string(row.call) + (splice_refused ? ",splice,preadv2" : "");
  const pid_t pid = launch({ends[0], out[1], -1, [&] { exec_under_strace(calls, injects); }});
  close(out[1]);
  std::string shown(prompt.size(), '\0');
  ASSERT_EQ(read(out[0], shown.data(), shown.size()), static_cast<ssize_t>(shown.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string other(row.other.size(), '\0');
  pollfd ready = {ends[0], POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, timeout_ms), 1);
  EXPECT_EQ(read(ends[0], other.data(), other.size()), static_cast<ssize_t>(other.size()));
  EXPECT_EQ(other, row.other) << "the other reader's";
  if (row.writer == Writer::sends_while_the_run_waits) {
    // Well after the held peek's second, so that the run's take has found
    // nothing and it waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    ASSERT_EQ(write(ends[1], row.later.data(), row.later.size()),
              static_cast<ssize_t>(row.later.size()));
  }
  if (row.writer != Writer::sends_after_the_answer) {
    close(ends[1]);
    ends[1] = -1;
  }
  // The answer, with no more input: the writer stays, silent, until then.
  const std::string answer = read_to_end(out[0]);
  const int status = exit_status_of(pid);
  close(out[0]);
  EXPECT_EQ(shown + answer, prompt + row.answer);
  EXPECT_EQ(status, 0);
  if (ends[1] >= 0) {
    ASSERT_EQ(write(ends[1], row.later.data(), row.later.size()),
              static_cast<ssize_t>(row.later.size()));
    close(ends[1]);
  }
  EXPECT_EQ(read_to_end(ends[0]), row.left);
  close(ends[0]);
}

std::vector<Race> races() {
  std::vector<Race> rows;
  // Where splice is refused, the take that replaces it waits no more.
  const std::tuple<const char*, Take, const char*> ways[] = {
      {"tee", Take::splice, ""},
      {"recvmsg", Take::splice, ""},
      {"tee", Take::read, "_with_splice_refused"},
      {"tee", Take::read_of_what_is_held, "_with_splice_and_RWF_NOWAIT_refused"}};
  for (const auto& [call, take, refused] : ways) {
    const std::string on = std::string("_through_") + call + refused;
    const auto race = [&, call = call, take = take](
                          const std::string& name, const std::string& input,
                          const std::string& other, const std::string& answer,
                          const std::string& later, const std::string& left, Writer writer) {
      rows.push_back({name + on, call, input, other, answer, later, left, writer, take});
    };
    race("the_number_taken", "17 23 rest", "17", no, "", " rest", Writer::sends_after_the_answer);
    // A plain reader would read x and answer; the 7 to come is not this run's.
    race("all_but_a_letter_taken", "12 x", "12 ", no, "7 rest", "7 rest",
         Writer::sends_after_the_answer);
    // The input has ended when the run takes: it has taken nothing.
    race("all_taken_and_the_writer_gone", "17", "17", no, "", "", Writer::leaves);
    // The writer stays: the run has taken nothing, and the 7 it peeked at
    // is no part of its number.
    race("all_taken_then_more_while_waiting", "7 ", "7 ", no, "1 rest", " rest",
         Writer::sends_while_the_run_waits);
    // A take that waited would take the blank after the 7 as well.
    race("a_number_not_ended_taken_then_more_while_waiting", "17", "17", yes, "7 x", " x",
         Writer::sends_while_the_run_waits);
  }
  return posix_only(rows);
}

INSTANTIATE_TEST_SUITE_P(Races, AnotherReader, ::testing::ValuesIn(races()), ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(AnotherReader);

// tee finds the pipe empty, and gives 0, when another reader emptied it
// between tee's peek and its copy; with a writer still there, that is no
// end of input, however many such zeros come in a row, and the run waits for
// the writer without spinning. strace makes the run's first one, two or
// three tees give 0, with part of the number in the pipe or none of it; the
// rest of the number comes half a second later.
struct Zeros {
  int count;  // the first tees that give 0
  std::vector<std::string> pieces;
  std::string name;
};

class TeeGivingNothing : public ::testing::TestWithParam<Zeros> {};

TEST_P(TeeGivingNothing, WhileAWriterIsLeftIsNoEnd) {
  SKIP_IF(!have_strace(), "needs strace");
  const Zeros& row = GetParam();
  const Start start = [&](const std::function<void()>& traced) {
    return run(row.pieces, traced, /*hold_input=*/true, std::chrono::milliseconds(500));
  };
  const std::string zeros = injection({"tee", "tee(", "", 0, row.count}, "retval=0", start);
  ASSERT_NE(zeros, "");
  Result r;
  const int calls = count_calls(r, start, {zeros});
  expect_answer(r, yes);
  EXPECT_GE(calls, 0) << "strace's log could not be read";
  EXPECT_LT(calls, 50) << "calls on the standard streams in a wait of 0.5 s";
}

std::vector<Zeros> zeros() {
  std::vector<Zeros> rows;
  const std::pair<int, const char*> counts[] = {
      {1, "one_zero"}, {2, "two_zeros"}, {3, "three_zeros"}};
  for (const auto& [count, name] : counts)
    for (const std::vector<std::string>& pieces :
         {std::vector<std::string>{"1", "7 "}, std::vector<std::string>{"", "7 "}})
      rows.push_back(
          {count, pieces, std::string(name) + (pieces[0].empty() ? "_nothing_in" : "_a_digit_in")});
  return posix_only(rows);
}

INSTANTIATE_TEST_SUITE_P(Races, TeeGivingNothing, ::testing::ValuesIn(zeros()), ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TeeGivingNothing);

}  // namespace
}  // namespace siedem
