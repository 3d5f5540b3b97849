// SPDX-License-Identifier: MIT
//
// What the tests of a connection that carries the answers share: a run
// served as inetd serves a service, and a client that talks to it, sending
// as it is told while it receives to the end of the stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace siedem {

// Runs the program as a service is run on a connection, `ends`: ends[0] its
// standard input and output, standard error a pipe. Meanwhile `client`
// talks on ends[1], which is closed after, and says what it received, which
// goes to the result's `out`. `in_child` as for run.
Result serve(int ends[2], const std::function<void()>& in_child,
             const std::function<std::string(int)>& client);

// Sends all of `text` on `fd`, in pieces of at most 64 KiB, which a
// seqpacket socket takes as a record each, and an empty text as an empty
// record; false if the stream will not take it.
bool send_all(int fd, const std::string& text);

// A client's step: once it has received `after`, counted from the start of
// the stream, it pauses for `pause`, then sends `send`, `times` over.
struct Step {
  std::string after;
  std::string send;
  std::size_t times = 1;
  std::chrono::milliseconds pause{0};
};

// What the client does once its steps are done: half-closes and reads to
// the end; reads to the end, as curl's telnet does; sends a byte every
// 20 ms until the end comes; or floods, from 4 processes, each sending
// `flood` as fast as it can until the end comes. For the last two the end
// may be a reset, as from any server that closes on a client still sending.
enum class Then { half_closes, reads_on, trickles, floods };

// A client. Columns: what it sends before the run starts, a piece each (a
// record each on a seqpacket socket), queued so that the run finds it all
// there however slowly it starts; its steps once the run has started; what
// it does after them; what a flood sends at a time. A client with no steps
// that half-closes has done so before the run starts too.
struct Client {
  std::vector<std::string> first = {};
  std::vector<Step> steps = {};
  Then then = Then::half_closes;
  std::string flood = "x";
};

// Whether a client is still sending once its steps are done.
bool still_sending(const Client& client);

// Queues client.first on `fd`, and the client's end after it where it has
// no steps and half-closes, without waiting: false, with errno, if the
// connection cannot hold it.
bool queue_first(int fd, const Client& client);

// What a client received, and how its stream ended.
struct Heard {
  std::string received;
  bool clean = false;   // the stream ended, with no reset
  int reason = 0;       // the errno where it did not
  std::string trouble;  // what went wrong on the client's side; "" if nothing
  // From when it had received all of `answer` to the end of the stream.
  std::chrono::steady_clock::duration answered_for{};
};

// The client on `fd`, the run started: its steps, then what it does after
// them, all while it receives to the end of the stream, `answer` being all
// it is to receive. A client still sending sends until the run ends, or
// 8 s after it has the answer: the run's bounds are 3 s.
Heard talk(int fd, const Client& client, const std::string& answer);

// A client that talks as `client` does on a connection of its own, run as
// a service of `in_child`; what the run gave, and in `heard`, where given,
// what the client heard. False, with errno, where the connection cannot be
// made or hold what the client sends first.
bool serve_client(Stream connection, const Client& client, const std::string& answer,
                  const std::function<void()>& in_child, Result& r, Heard* heard = nullptr);

// A run served as serve_client() serves it, as a Start: `in_child`, where
// given, runs in the child before the start that a test gives. `heard`,
// where given, gets what the client heard. A connection that cannot be
// made fails the test.
Start served(Stream connection, const Client& client, const std::string& answer,
             Heard* heard = nullptr, const std::function<void()>& in_child = {});

}  // namespace siedem
