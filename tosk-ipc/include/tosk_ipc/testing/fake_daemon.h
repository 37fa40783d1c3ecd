// A scripted stand-in for the daemon, for tests of anything that talks to the
// local socket (the client library in-process, the real `tosk` through
// TOSK_SOCKET). It listens on a fresh socket and serves connections in turn,
// one at a time, on its own thread: the n-th connection runs the n-th script;
// connections beyond the scripts are closed at once. Every connection and
// every request it read is recorded.
//
// A script is either a function over the connection (`FakeConn`) or a list
// of `Step`s: answer (after a delay, with events pushed first), refuse with a
// code and message, close unanswered, stay silent, push events, close. After its
// last step a listed script waits for the client to close.
//
// Stop the clients before `stop()`; the destructor also breaks off a
// connection still open, so a failed test cannot hang.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tosk_ipc/envelope.h"
#include "tosk_ipc/frame.h"
#include "tosk_ipc/path.h"

namespace tosk_ipc::testing {

class FakeConn {
 public:
  explicit FakeConn(int fd) : stream_(fd) {}

  // The next request; a failed test and an empty request when none comes.
  IpcRequest next_request() {
    auto req = try_next_request();
    EXPECT_TRUE(req) << "expected a request";
    return req ? std::move(*req) : IpcRequest{};
  }
  // The next request, or none when the client closed (or sent garbage).
  std::optional<IpcRequest> try_next_request() {
    auto body = stream_.read_body();
    if (!body || !*body) return std::nullopt;
    auto req = decode_request(**body);
    EXPECT_TRUE(req) << req.error().message();
    if (!req) return std::nullopt;
    seen_.push_back(*req);
    return std::move(*req);
  }
  // Whether the client closed its end without sending another frame: an end
  // of stream, or a reset when it left frames of ours unread.
  bool client_closed() {
    auto body = stream_.read_body();
    return !body || !*body;
  }
  // Reads and records requests until the client closes.
  void drain_until_closed() {
    while (try_next_request()) {
    }
  }
  void send(const IpcFrame& f) {
    auto s = stream_.write_frame(encode_frame(f));
    EXPECT_TRUE(s) << s.error().message();
  }
  // As `send`, for a client that may have gone already.
  void try_send(const IpcFrame& f) { (void)stream_.write_frame(encode_frame(f)); }
  void send_response(IpcResponse r) { send(IpcFrame{IpcFrame::Response{std::move(r)}}); }
  void send_raw(tosk_protocol::ByteView bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(stream_.fd(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  // Reads the `hello` and answers it with `answer`.
  IpcRequest answer_hello(std::optional<IpcResponse> answer = std::nullopt) {
    auto req = next_request();
    send_response(answer ? *answer : IpcResponse::success(req.id, tosk_protocol::CmdResponse{tosk_protocol::resp::Subscribed{}}));
    return req;
  }
  void close() { stream_.close(); }
  int fd() const { return stream_.fd(); }
  const std::vector<IpcRequest>& seen() const { return seen_; }

 private:
  FrameStream stream_;
  std::vector<IpcRequest> seen_;
};

// Answers the next request with `response`, after `delay`, pushing `before`
// (events or records) first.
struct Answer {
  tosk_protocol::CmdResponse response;
  std::chrono::milliseconds delay{0};
  std::vector<IpcFrame> before;
};
// Answers the next request with ok = false and this code and message.
struct Refuse {
  std::string code;
  std::string message;
};
// Reads the next request and closes the connection without an answer.
struct CloseUnanswered {};
// Reads the next request and never answers it.
struct Silent {};
// Pushes frames without reading anything.
struct Push {
  std::vector<IpcFrame> frames;
};
// Closes the connection without reading anything: the end of a stream.
struct CloseNow {};
using Step = std::variant<Answer, Refuse, CloseUnanswered, Silent, Push, CloseNow>;

inline Step answer(tosk_protocol::CmdResponse response, std::chrono::milliseconds delay = {}) {
  return Answer{std::move(response), delay, {}};
}
inline Step refuse(std::string code, std::string message) { return Refuse{std::move(code), std::move(message)}; }
// The usual answer to `hello`.
inline Step hello_ok() { return answer(tosk_protocol::CmdResponse{tosk_protocol::resp::Subscribed{}}); }

class FakeDaemon {
 public:
  using Script = std::function<void(FakeConn&)>;

  // Runs `steps` against a connection; then waits for the client to close.
  static Script steps(std::vector<Step> steps) {
    return [steps = std::move(steps)](FakeConn& conn) {
      for (const auto& step : steps) {
        if (!run_step(conn, step)) return;
      }
      conn.drain_until_closed();
    };
  }
  // `hello` answered, then `step` for the one command.
  static Script hello_then(Step step) { return FakeDaemon::steps({hello_ok(), std::move(step)}); }

  // One connection. Listens on a file in a fresh folder, or on an abstract
  // name. A `path_len` makes the path exactly that many bytes long.
  explicit FakeDaemon(Script script, bool abstract = false, std::size_t path_len = 0)
      : FakeDaemon(std::vector<Script>{std::move(script)}, abstract, path_len) {}

  // One connection per script, in turn.
  explicit FakeDaemon(std::vector<Script> scripts, bool abstract = false, std::size_t path_len = 0)
      : scripts_(std::move(scripts)) {
    if (abstract && path_len) {
      path_ = std::string(1, '\0') + "tosk-fake-" + std::to_string(::getpid()) + "-";
      path_.resize(path_len, 'a');
    } else if (abstract) {
      path_ = std::string(1, '\0') + "tosk-fake-" + std::to_string(::getpid()) + "-" +
              std::to_string(reinterpret_cast<std::uintptr_t>(this));
    } else {
      std::string tmpl = (std::filesystem::temp_directory_path() / "tosk-ipc-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
      dir_ = tmpl;
      path_ = dir_ + "/d.sock";
      if (path_len) path_ = dir_ + "/" + std::string(path_len - dir_.size() - 1, 's');
    }
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = unix_address(path_);
    EXPECT_TRUE(addr);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr->addr), addr->len), 0);
    EXPECT_EQ(::listen(listen_fd_, 16), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDaemon() {
    stopping_ = true;
    // Wakes an accept no client answered, and a script waiting on a client
    // that never closes.
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (const int fd = current_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  const std::string& path() const { return path_; }

  // Waits (up to a generous deadline) until every script has run; then
  // `seen` and `connections` hold what they read.
  void join() {
    std::unique_lock lock(mu_);
    if (!done_cv_.wait_for(lock, std::chrono::seconds(30), [&] { return finished_ >= scripts_.size(); })) {
      ADD_FAILURE() << "fake daemon: " << finished_ << " of " << scripts_.size() << " scripted connections ran";
    }
  }
  // Stops accepting; call once the clients are gone. Connections scripted
  // but never made stay unrecorded.
  void stop() {
    stopping_ = true;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }

  // The requests each accepted connection read, in order of connection
  // (extra connections, closed at once, show no requests).
  std::vector<std::vector<IpcRequest>> connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }
  // The requests of the first connection.
  std::vector<IpcRequest> seen() const {
    std::lock_guard lock(mu_);
    return connections_.empty() ? std::vector<IpcRequest>{} : connections_.front();
  }
  // Every request of every connection as "id command", e.g. "r2 status".
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const auto& conn : connections()) {
      for (const auto& req : conn) out.push_back(req.id + " " + std::string(req.cmd.name()));
    }
    return out;
  }

 private:
  // False when the script ends here.
  static bool run_step(FakeConn& conn, const Step& step) {
    if (const auto* push = std::get_if<Push>(&step)) {
      for (const auto& f : push->frames) conn.try_send(f);
      return true;
    }
    if (std::holds_alternative<CloseNow>(step)) {
      conn.close();
      return false;
    }
    auto req = conn.try_next_request();
    if (!req) return false;
    if (const auto* a = std::get_if<Answer>(&step)) {
      if (a->delay.count() > 0) std::this_thread::sleep_for(a->delay);
      for (const auto& f : a->before) conn.try_send(f);
      conn.try_send(IpcFrame{IpcFrame::Response{IpcResponse::success(req->id, a->response)}});
      return true;
    }
    if (const auto* r = std::get_if<Refuse>(&step)) {
      conn.try_send(IpcFrame{IpcFrame::Response{IpcResponse::failure(req->id, r->code, r->message)}});
      return true;
    }
    if (std::holds_alternative<CloseUnanswered>(step)) {
      conn.close();
      return false;
    }
    // Silent: the request stays unanswered until the client goes.
    return true;
  }

  void serve() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::size_t index;
      {
        std::lock_guard lock(mu_);
        index = connections_.size();
        connections_.emplace_back();
      }
      if (index >= scripts_.size() || stopping_) {
        ::close(fd);
        continue;
      }
      FakeConn conn(fd);
      current_fd_ = fd;
      scripts_[index](conn);
      current_fd_ = -1;
      conn.close();
      std::lock_guard lock(mu_);
      connections_[index] = conn.seen();
      ++finished_;
      done_cv_.notify_all();
    }
  }

  std::vector<Script> scripts_;
  std::string dir_;
  std::string path_;
  int listen_fd_ = -1;
  std::atomic<int> current_fd_{-1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable done_cv_;
  std::size_t finished_ = 0;
  std::vector<std::vector<IpcRequest>> connections_;
};

}  // namespace tosk_ipc::testing
