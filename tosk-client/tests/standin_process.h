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

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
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
    out_ = out[0];
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (port_ == 0 && pump(deadline)) {
    }
    if (port_ == 0) ADD_FAILURE() << "stand-in relay did not start";
  }
  ~StandIn() { stop(); }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::uint16_t port() const { return port_; }
  std::string ws_url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
  std::string wss_url() const { return "wss://127.0.0.1:" + std::to_string(port_) + "/ws"; }

  // Sends one control line and waits for its answer; true when it was taken.
  bool control(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    auto ans = wait_event([&](const Json& j) { return j.value("ev", "") == "control" && j.value("line", "") == line; });
    return ans && ans->value("ok", false);
  }

  // The first event since the start that satisfies `pred`, waiting for it.
  std::optional<Json> wait_event(const std::function<bool(const Json&)>& pred,
                                 std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto deadline = Clock::now() + limit;
    std::size_t seen = 0;
    for (;;) {
      for (; seen < events_.size(); ++seen) {
        if (pred(events_[seen])) return events_[seen];
      }
      if (!pump(deadline)) return std::nullopt;
    }
  }

  // Waits until `nick`'s daemon has handed in its prekeys: only then can
  // anyone seal a direct message to it.
  bool prekeys_published(const std::string& nick) {
    return bool(wait_event([&](const Json& j) {
      return j.value("ev", "") == "envelope" && j.value("kind", "") == "prekey_bundle" && j.value("nick", "") == nick;
    }));
  }

  // Every event so far, after reading what is ready now.
  const std::vector<Json>& events() {
    while (pump(Clock::now() + std::chrono::milliseconds(20))) {
    }
    return events_;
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
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    in_ = out_ = -1;
  }

 private:
  // Reads what arrives before the deadline into whole lines; false when
  // nothing more came.
  bool pump(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || out_ < 0) return false;
    pollfd fd{out_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    partial_.append(buf, static_cast<std::size_t>(n));
    for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
      std::string line = partial_.substr(0, nl);
      partial_.erase(0, nl + 1);
      if (line.rfind("listening ", 0) == 0) {
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
        continue;
      }
      Json j = Json::parse(line, nullptr, false);
      if (!j.is_discarded()) events_.push_back(std::move(j));
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
  std::string partial_;
  std::vector<Json> events_;
};

}  // namespace tosk_test
