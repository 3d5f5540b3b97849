// SPDX-License-Identifier: MIT
//
// Runs sharing one input take a number each: a file, a pipe, a FIFO, a stream socket, a TCP
// connection, a packet pipe, a here-document.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace siedem {
namespace {

class SharingAFile : public ::testing::TestWithParam<const Shared*> {};

TEST_P(SharingAFile, RunsTakeANumberEach) {
  const Shared& c = *GetParam();
  std::string name;
  const int file = scratch_file(name);
  ASSERT_GE(file, 0);
  std::remove(name.c_str());
  const std::string content = joined(c.pieces);
  ASSERT_EQ(pwrite(file, content.data(), content.size(), c.start),
            static_cast<ssize_t>(content.size()));
  ASSERT_EQ(lseek(file, c.start, SEEK_SET), c.start);
  expect_runs_sharing(file, c);
  close(file);
}

INSTANTIATE_TEST_SUITE_P(Sharing, SharingAFile, ::testing::ValuesIn(all_shared_inputs()), ByName());

// A pipe, a FIFO, a Unix stream socket as Node.js's spawn gives one, and a
// TCP connection as `siedem < /dev/tcp/...` gives one.
class SharingAStream : public ::testing::TestWithParam<SharedRow> {};

TEST_P(SharingAStream, RunsTakeANumberEach) {
  expect_runs_sharing_a_stream(GetParam(), *GetParam().shared);
}

INSTANTIATE_TEST_SUITE_P(Sharing, SharingAStream,
                         ::testing::ValuesIn(posix_only(
                             through(stream_inputs(), {{Stream::pipe, Writing::filled_first},
                                                       {Stream::pipe, Writing::in_pieces},
                                                       {Stream::fifo, Writing::in_pieces},
                                                       {Stream::socket, Writing::filled_first},
                                                       {Stream::socket, Writing::in_pieces},
                                                       {Stream::tcp, Writing::in_pieces}}))),
                         ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SharingAStream);

// Node.js's spawn gives each standard stream a Unix socket of its own:
// standard output is a socket too, but not the same connection as the
// input, so runs take a number each from it, and nothing is dropped.
TEST(Sharing, AsNodeSpawnGivesEachStreamASocket) {
  SKIP_IF(windows, not_for_windows);
  int in[2], out[2];
  ASSERT_TRUE(open_stream(Stream::socket, in));
  ASSERT_TRUE(open_stream(Stream::socket, out));
  ASSERT_TRUE(fill(in[1], "12 17\n 7 rest\n"));
  close(in[1]);
  for (const std::string& answer : {no, yes}) {
    const Result r = run_on(in[0], [&] { dup2(out[0], 1); });
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::string shown(64, '\0');
    const ssize_t n = recv(out[1], shown.data(), shown.size(), MSG_DONTWAIT);
    shown.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    EXPECT_EQ(shown, prompt + answer);
  }
  EXPECT_EQ(read_to_end(in[0]), "\n 7 rest\n");
  for (const int fd : {in[0], out[0], out[1]}) close(fd);
}

// A pipe whose writer sends packets (O_DIRECT), filled first: a read takes
// at most one packet and drops what it leaves of it. Every answer is right
// and every packet stays whole but for what a run took of it.
std::vector<std::string> seven_in_packet(std::size_t packet) {
  // The only 7 just past 256 KiB or 512 KiB, in the packet that a peek of
  // that size cuts short, 64 or 128 bytes in.
  std::vector<std::string> packets(packet - 1, std::string(4095, '1'));
  packets.push_back(std::string(300, '1') + "7" + std::string(50, '1') + " rest");
  packets.push_back(" next");
  return packets;
}

// Runs sharing a packet pipe that holds c's pieces, a packet each, its
// writer gone; `in_child` as for expect_runs_sharing.
void expect_runs_sharing_packets(const Shared& c, const std::function<void()>& in_child = {}) {
  int ends[2];
  ASSERT_TRUE(open_stream(Stream::packet_pipe, ends));
  ASSERT_EQ(fcntl(ends[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
  for (const std::string& packet : c.pieces)
    ASSERT_EQ(write(ends[1], packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
  close(ends[1]);
  expect_runs_sharing(ends[0], c, in_child);
  close(ends[0]);
}

class SharingAPacketPipe : public ::testing::TestWithParam<const Shared*> {};

TEST_P(SharingAPacketPipe, RunsTakeANumberEach) { expect_runs_sharing_packets(*GetParam()); }

const std::vector<Shared>& packet_inputs() {
  static const std::vector<Shared> rows = {
      Shared{"a_7_past_256_KiB", later([] { return seven_in_packet(65); }), {yes}, " rest next"},
      Shared{"a_7_past_512_KiB", later([] { return seven_in_packet(129); }), {yes}, " rest next"},
      Shared{"numbers_that_end_at_a_packets_start", {"12", " 17", " rest"}, {no, yes}, " rest"},
      Shared{"numbers_that_end_inside_a_packet", {"12 17", " rest"}, {no, yes}, " rest"},
      Shared{"a_number_across_packets", {"-", "7", "7 8"}, {yes, no}, ""}};
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Sharing, SharingAPacketPipe,
                         ::testing::ValuesIn(posix_only(each(packet_inputs()))), ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SharingAPacketPipe);

// Where splice is refused, and where the read that does not wait is
// refused too, a run takes from a packet pipe with reads, which take a
// packet whole, as a plain reader's read does: every answer is a plain
// reader's, and what a run leaves of a packet past its number is lost, as
// with any reader. strace refuses the calls.
const std::vector<Shared>& packets_read_whole() {
  static const std::vector<Shared> rows = {
      Shared{"two_packets", {"12 17", "7 x"}, {no, yes}, ""},
      Shared{"a_7_past_256_KiB", later([] { return seven_in_packet(65); }), {yes}, " next"},
      Shared{"numbers_that_end_at_a_packets_start", {"12", " 17", " rest"}, {no, yes}, " rest"},
      Shared{"a_number_across_packets", {"-", "7", "7 8"}, {yes, no}, ""}};
  return rows;
}

struct PacketRow {
  const Shared* shared;
  std::vector<std::string> injects;
  std::string name;
};

std::vector<PacketRow> packet_rows() {
  const std::pair<const char*, std::vector<std::string>> refusals[] = {
      {"splice_refused", {"splice:error=EINVAL"}},
      {"splice_and_preadv2_refused", {"splice:error=EINVAL", "preadv2:error=EOPNOTSUPP"}}};
  std::vector<PacketRow> rows;
  for (const auto& [name, injects] : refusals)
    for (const Shared& c : packets_read_whole())
      rows.push_back({&c, injects, std::string(name) + "_" + c.name});
  return posix_only(rows);
}

class PacketsWhereSpliceIsRefused : public ::testing::TestWithParam<PacketRow> {};

TEST_P(PacketsWhereSpliceIsRefused, AreReadWholeAsAPlainReaderReadsThem) {
  SKIP_IF(!have_strace(), "needs strace, to refuse the calls");
  expect_runs_sharing_packets(*GetParam().shared,
                              [&] { exec_under_strace("splice,preadv2", GetParam().injects); });
}

INSTANTIATE_TEST_SUITE_P(Sharing, PacketsWhereSpliceIsRefused, ::testing::ValuesIn(packet_rows()),
                         ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PacketsWhereSpliceIsRefused);

// A here-document, which bash 5.1 and later pass through a pipe when it is
// short: the shell runs the program once for each answer, then cat. The
// rows that a here-document can hold: text that ends in a line end.
std::vector<const Shared*> here_documents() {
  std::vector<const Shared*> rows;
  if (windows) return rows;
  for (const Shared* c : stream_inputs()) {
    if (c->pieces.made_later()) continue;  // long
    const std::string text = joined(c->pieces);
    if (!text.empty() && text.back() == '\n' && text.size() <= plain_read_size) rows.push_back(c);
  }
  return rows;
}

class SharingAHereDocument : public ::testing::TestWithParam<const Shared*> {};

TEST_P(SharingAHereDocument, RunsTakeANumberEach) {
  const Shared& c = *GetParam();
  const std::string text = joined(c.pieces);
  SCOPED_TRACE("here-document " + escaped(text));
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
  EXPECT_EQ(r.out, want + c.left);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Sharing, SharingAHereDocument, ::testing::ValuesIn(here_documents()),
                         ByName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SharingAHereDocument);

}  // namespace
}  // namespace siedem
