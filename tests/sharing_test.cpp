// SPDX-License-Identifier: MIT
//
// Runs sharing one input take a number each: a file, a pipe, a FIFO, a stream socket, a packet
// pipe, a here-document.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace siedem {
namespace {

TEST(Sharing, RunsSharingAFileTakeANumberEach) {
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

TEST(Sharing, RunsSharingAPipeTakeANumberEach) {
  SKIP_IF(windows, "a Unix pipe handed to Wine cannot be peeked into");
  expect_runs_sharing_a_stream(
      {{Stream::pipe, true}, {Stream::pipe, false}, {Stream::fifo, false}});
}

// As Node.js's spawn and inetd-style services give standard input.
TEST(Sharing, RunsSharingAStreamSocketTakeANumberEach) {
  SKIP_IF(windows, "a Unix socket handed to Wine cannot be peeked into");
  expect_runs_sharing_a_stream({{Stream::socket, true}, {Stream::socket, false}});
}

// A pipe whose writer sends packets (O_DIRECT), filled first: a read takes
// at most one packet and drops what it leaves of it. Every answer is right
// and every packet stays whole but for what a run took of it.
TEST(Sharing, RunsSharingAPacketPipeTakeANumberEach) {
  SKIP_IF(windows, "a Unix pipe handed to Wine cannot be peeked into");
  // The only 7 just past 256 KiB or 512 KiB, in the packet that a peek of
  // that size cuts short, 64 or 128 bytes in.
  auto seven_in_packet = [](std::size_t packet) {
    std::vector<std::string> packets(packet - 1, std::string(4095, '1'));
    packets.push_back(std::string(300, '1') + "7" + std::string(50, '1') + " rest");
    packets.push_back(" next");
    return packets;
  };
  const std::vector<Shared> cases = {
      {"a 7 past 256 KiB", seven_in_packet(65), {yes}, " rest next"},
      {"a 7 past 512 KiB", seven_in_packet(129), {yes}, " rest next"},
      {"numbers that end at a packet's start", {"12", " 17", " rest"}, {no, yes}, " rest"},
      {"numbers that end inside a packet", {"12 17", " rest"}, {no, yes}, " rest"},
      {"a number across packets", {"-", "7", "7 8"}, {yes, no}, ""},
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

// A here-document, which bash 5.1 and later pass through a pipe when it is
// short: the shell runs the program once for each answer, then cat. The
// rows that a here-document can hold, text that ends in a line end.
TEST(Sharing, RunsSharingAHereDocumentTakeANumberEach) {
  SKIP_IF(windows, "a Unix pipe handed to Wine cannot be peeked into");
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

}  // namespace
}  // namespace siedem
