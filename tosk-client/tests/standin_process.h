// Runs the stand-in relay (`tosk-standin-relay`) for end-to-end tests: its
// control lines go to its standard input, its JSON event lines are read back.
// Every wait has a deadline; the process is killed when the handle goes.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tosk_test {

class StandIn {
 public:
  using Json = nlohmann::json;
  using Clock = std::chrono::steady_clock;

  // `launcher` runs the relay through another program (a network
  // namespace's `ip netns exec`).
  explicit StandIn(std::vector<std::string> extra = {}, std::vector<std::string> launcher = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    std::vector<std::string> args = std::move(launcher);
    args.push_back(TOSK_STANDIN);
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    // The relay writes a line per message and blocks on a full pipe, so its
    // lines are read away as they come, whether a test waits for one or not.
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return port_ != 0 || ended_; }) || port_ == 0) {
      ADD_FAILURE() << "stand-in relay did not start";
    }
  }
  ~StandIn() { stop(); }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::uint16_t port() const {
    std::lock_guard lock(mu_);
    return port_;
  }
  std::string ws_url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/ws"; }
  std::string wss_url() const { return "wss://127.0.0.1:" + std::to_string(port()) + "/ws"; }

  // Sends one control line and waits for its answer; true when it was taken.
  // `limit` bounds the wait for the answer: a flood is built and queued
  // before the stand-in answers, which on a loaded machine takes a while.
  bool control(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const std::string text = line + "\n";
    // The answer comes after the line: what was read before is not looked at
    // again, so thousands of lines cost no more each.
    std::size_t before = 0;
    {
      std::lock_guard lock(mu_);
      before = events_.size();
    }
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    auto ans = wait_event([&](const Json& j) { return j.value("ev", "") == "control" && j.value("line", "") == line; },
                          limit, before);
    return ans && ans->value("ok", false);
  }

  // The first event since the start (or since the first `from` events)
  // that satisfies `pred`, waiting for it.
  std::optional<Json> wait_event(const std::function<bool(const Json&)>& pred,
                                 std::chrono::milliseconds limit = std::chrono::seconds(15), std::size_t from = 0) {
    const auto deadline = Clock::now() + limit;
    std::size_t seen = from;
    for (;;) {
      std::vector<Json> fresh;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait_until(lock, deadline, [&] { return events_.size() > seen || ended_; })) return std::nullopt;
        if (events_.size() == seen) return std::nullopt;  // ended
        fresh.assign(events_.begin() + static_cast<std::ptrdiff_t>(seen), events_.end());
        seen = events_.size();
      }
      // The predicate runs unlocked: it may keep state or ask for more.
      for (auto& e : fresh) {
        if (pred(e)) return std::move(e);
      }
    }
  }

  // Waits until `nick`'s daemon has handed in its prekeys: only then can
  // anyone seal a direct message to it.
  bool prekeys_published(const std::string& nick) {
    return bool(wait_event([&](const Json& j) {
      return j.value("ev", "") == "envelope" && j.value("kind", "") == "prekey_bundle" && j.value("nick", "") == nick;
    }));
  }

  // Every event so far, once the relay has been quiet for 20 ms.
  std::vector<Json> events() {
    std::unique_lock lock(mu_);
    for (std::size_t n = events_.size(); !ended_; n = events_.size()) {
      if (!cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return events_.size() != n || ended_; })) break;
    }
    return events_;
  }

  // Every event so far with when it was read, for a test that places the
  // relay's traffic in time (a line is read as soon as the relay writes it).
  std::vector<std::pair<Clock::time_point, Json>> timed_events() {
    const auto all = events();
    std::lock_guard lock(mu_);
    std::vector<std::pair<Clock::time_point, Json>> out;
    for (std::size_t i = 0; i < all.size(); ++i) out.emplace_back(read_at_[i], all[i]);
    return out;
  }

  // The envelopes received, in order.
  std::vector<Json> envelopes() {
    std::vector<Json> out;
    for (const auto& e : events()) {
      if (e.value("ev", "") == "envelope") out.push_back(e);
    }
    return out;
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    // The write end died with the relay: the reader meets the end and goes.
    if (reader_.joinable()) reader_.join();
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

 private:
  // Splits what the relay writes into events until its output ends.
  void read_lines(int fd) {
    std::string partial;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(buf, static_cast<std::size_t>(n));
      std::vector<Json> lines;
      std::uint16_t port = 0;
      for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
        std::string line = partial.substr(0, nl);
        partial.erase(0, nl + 1);
        if (line.rfind("listening ", 0) == 0) {
          port = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
          continue;
        }
        Json j = Json::parse(line, nullptr, false);
        if (!j.is_discarded()) lines.push_back(std::move(j));
      }
      {
        std::lock_guard lock(mu_);
        if (port != 0) port_ = port;
        for (auto& j : lines) {
          events_.push_back(std::move(j));
          read_at_.push_back(Clock::now());
        }
      }
      cv_.notify_all();
    }
    ::close(fd);
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint16_t port_ = 0;    // guarded by mu_
  std::vector<Json> events_;  // guarded by mu_
  std::vector<Clock::time_point> read_at_;  // guarded by mu_; one per event
  bool ended_ = false;        // guarded by mu_
};

}  // namespace tosk_test
