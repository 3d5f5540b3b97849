// SPDX-License-Identifier: MIT
//
// A run served as inetd serves a service, and its client; service.h says
// what each part is for.
#include "service.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace siedem {

Result serve(int ends[2], const std::function<void()>& in_child,
             const std::function<std::string(int)>& client) {
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return {};
  // A client's send to a run that has stopped reading fails in time.
  const timeval patience = {timeout_ms / 1000, 0};
  setsockopt(ends[1], SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  const pid_t pid = launch({ends[0], ends[0], err[1], in_child});
  close(ends[0]);
  close(err[1]);
  Result r;
  r.out = client(ends[1]);
  close(ends[1]);
  pollfd ended = {err[0], POLLIN, 0};
  if (poll(&ended, 1, timeout_ms) != 1) {
    ADD_FAILURE() << "siedem did not finish in time";
    kill_run(pid);
  }
  r.err = read_to_end(err[0]);
  close(err[0]);
  r.status = exit_status_of(pid);
  return r;
}

bool send_all(int fd, const std::string& text) {
  std::size_t at = 0;
  do {
    const std::size_t piece = std::min<std::size_t>(text.size() - at, 1 << 16);
    const ssize_t n = send(fd, text.data() + at, piece, MSG_NOSIGNAL);
    if (n < 0) return false;
    at += static_cast<std::size_t>(n);
  } while (at < text.size());
  return true;
}

bool still_sending(const Client& client) {
  return client.then == Then::trickles || client.then == Then::floods;
}

bool queue_first(int fd, const Client& client) {
  for (const std::string& piece : client.first)
    if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(piece.size()))
      return false;
  return !client.steps.empty() || client.then != Then::half_closes || shutdown(fd, SHUT_WR) == 0;
}

namespace {

using Clock = std::chrono::steady_clock;

// What a client has received, which a thread of its own receives to the
// end of the stream: 0 then, or -1 with errno where the stream was reset.
class Inbox {
 public:
  Inbox(int fd, std::string answer)
      : answer_(std::move(answer)), receiver_([this, fd] { receive(fd); }) {}
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;
  ~Inbox() {
    if (receiver_.joinable()) receiver_.join();
  }

  // Waits until `text` has come, counted from the start of the stream, or
  // the stream has ended; whether it came.
  bool wait_for(const std::string& text) {
    std::unique_lock<std::mutex> locked(lock_);
    changed_.wait_for(locked, std::chrono::milliseconds(timeout_ms),
                      [&] { return over_ || received_.find(text) != std::string::npos; });
    return received_.find(text) != std::string::npos;
  }

  // Does `now` every 20 ms until the stream ends: what went wrong where it
  // ends more than 8 s after the answer, or not in the harness's time.
  std::string until_the_end(const std::function<void()>& now) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> locked(lock_);
    while (!changed_.wait_for(locked, std::chrono::milliseconds(20), [&] { return over_; })) {
      if (answered_ != Clock::time_point{} && Clock::now() > answered_ + std::chrono::seconds(8))
        return "the run did not end within 8 s of its answer, its client still sending";
      if (Clock::now() > deadline) return "the run did not end while its client was sending";
      now();
    }
    return "";
  }

  // What came, once the stream has ended.
  Heard heard() {
    receiver_.join();
    Heard heard;
    heard.received = received_;
    heard.clean = end_ == 0;
    heard.reason = reason_;
    if (answered_ != Clock::time_point{}) heard.answered_for = finished_ - answered_;
    return heard;
  }

 private:
  void receive(int fd) {
    for (pollfd p = {fd, POLLIN, 0}; poll(&p, 1, timeout_ms) == 1;) {
      char buffer[256];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      const int reason = errno;
      std::lock_guard<std::mutex> locked(lock_);
      if (n > 0) received_.append(buffer, static_cast<std::size_t>(n));
      if (n > 0 && received_ == answer_) answered_ = Clock::now();
      end_ = n;
      reason_ = reason;
      over_ = n <= 0;
      changed_.notify_all();
      if (over_) break;
    }
    std::lock_guard<std::mutex> locked(lock_);
    if (!over_) {  // no end in the harness's time
      end_ = -1;
      reason_ = ETIMEDOUT;
    }
    finished_ = Clock::now();
    over_ = true;
    changed_.notify_all();
  }

  const std::string answer_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string received_;
  bool over_ = false;
  ssize_t end_ = -1;
  int reason_ = ETIMEDOUT;
  Clock::time_point answered_, finished_;
  std::thread receiver_;  // last: it starts once the rest is made
};

// The client's steps, each once what it waits for has come: what went
// wrong, "" if nothing.
std::string take_steps(int fd, const Client& client, Inbox& inbox) {
  for (const Step& step : client.steps) {
    if (!inbox.wait_for(step.after)) return "the client never received " + escaped(step.after);
    std::this_thread::sleep_for(step.pause);
    for (std::size_t i = 0; i < step.times; ++i)
      if (!send_all(fd, step.send)) return std::string("send: ") + std::strerror(errno);
  }
  return "";
}

// Processes that each send `piece` on `fd` as fast as they can, until the
// stream stops taking it or the harness's time is up.
std::vector<pid_t> start_flooding(int fd, const std::string& piece) {
  std::vector<pid_t> flooders;
  for (int i = 0; i < 4; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
      while (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) >= 0 && Clock::now() < deadline) {
      }
      _exit(0);
    }
    if (pid > 0) flooders.push_back(pid);
  }
  return flooders;
}

// A client still sending, until the run ends: what went wrong, "" if nothing.
std::string go_on_sending(int fd, const Client& client, Inbox& inbox) {
  std::vector<pid_t> flooders;
  if (client.then == Then::floods) flooders = start_flooding(fd, client.flood);
  const std::string trouble = inbox.until_the_end([&] {
    if (client.then == Then::trickles) send(fd, "x", 1, MSG_NOSIGNAL);
  });
  for (const pid_t flooder : flooders) {
    kill(flooder, SIGKILL);
    waitpid(flooder, nullptr, 0);
  }
  return trouble;
}

}  // namespace

Heard talk(int fd, const Client& client, const std::string& answer) {
  Inbox inbox(fd, answer);
  std::string trouble = take_steps(fd, client, inbox);
  if (trouble.empty() && still_sending(client)) trouble = go_on_sending(fd, client, inbox);
  if (client.then != Then::reads_on || !trouble.empty()) shutdown(fd, SHUT_WR);
  Heard heard = inbox.heard();
  heard.trouble = trouble;
  return heard;
}

bool serve_client(Stream connection, const Client& client, const std::string& answer,
                  const std::function<void()>& in_child, Result& r, Heard* heard) {
  int ends[2];
  if (!open_stream(connection, ends)) return false;
  // The client acknowledges late, as across a real network.
  const int off = 0;
  if (connection == Stream::tcp || connection == Stream::tcp6)
    setsockopt(ends[1], IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
  if (!queue_first(ends[1], client)) {
    const int reason = errno;
    close(ends[0]);
    close(ends[1]);
    errno = reason;
    return false;
  }
  Heard heard_here;
  r = serve(ends, in_child, [&](int fd) {
    heard_here = talk(fd, client, answer);
    return heard_here.received;
  });
  if (heard != nullptr) *heard = heard_here;
  return true;
}

Start served(Stream connection, const Client& client, const std::string& answer, Heard* heard,
             const std::function<void()>& in_child) {
  return [=](const std::function<void()>& traced) {
    Result r;
    EXPECT_TRUE(serve_client(
        connection, client, answer,
        [&] {
          if (in_child) in_child();
          if (traced) traced();
        },
        r, heard))
        << std::strerror(errno);
    return r;
  };
}

}  // namespace siedem
