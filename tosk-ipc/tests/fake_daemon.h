// A scripted stand-in for the daemon: listens on a fresh socket, accepts one
// connection and runs a script against it on its own thread. The script reads
// requests and writes whatever frames (or raw bytes) the test needs.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tosk_ipc/envelope.h"
#include "tosk_ipc/frame.h"
#include "tosk_ipc/path.h"

namespace tosk_test {

class FakeConn {
 public:
  explicit FakeConn(int fd) : stream_(fd) {}

  // The next request; a failed test and an empty request when none comes.
  tosk_ipc::IpcRequest next_request() {
    auto body = stream_.read_body();
    EXPECT_TRUE(body && *body) << "expected a request";
    if (!body || !*body) return {};
    auto req = tosk_ipc::decode_request(**body);
    EXPECT_TRUE(req) << req.error().message();
    if (!req) return {};
    seen_.push_back(*req);
    return std::move(*req);
  }
  // Whether the client closed its end without sending another frame: an end
  // of stream, or a reset when it left frames of ours unread.
  bool client_closed() {
    auto body = stream_.read_body();
    return !body || !*body;
  }
  void send(const tosk_ipc::IpcFrame& f) {
    auto s = stream_.write_frame(tosk_ipc::encode_frame(f));
    EXPECT_TRUE(s) << s.error().message();
  }
  void send_response(tosk_ipc::IpcResponse r) { send(tosk_ipc::IpcFrame{tosk_ipc::IpcFrame::Response{std::move(r)}}); }
  void send_raw(tosk_protocol::ByteView bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(stream_.fd(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  // Reads the `hello` and answers it with `answer`.
  tosk_ipc::IpcRequest answer_hello(std::optional<tosk_ipc::IpcResponse> answer = std::nullopt) {
    auto req = next_request();
    send_response(answer ? *answer
                         : tosk_ipc::IpcResponse::success(req.id, tosk_protocol::CmdResponse{tosk_protocol::resp::Subscribed{}}));
    return req;
  }
  void close() { stream_.close(); }
  const std::vector<tosk_ipc::IpcRequest>& seen() const { return seen_; }

 private:
  tosk_ipc::FrameStream stream_;
  std::vector<tosk_ipc::IpcRequest> seen_;
};

class FakeDaemon {
 public:
  using Script = std::function<void(FakeConn&)>;

  // Listens on a file in a fresh folder, or on an abstract name. A
  // `path_len` makes the path exactly that many bytes long.
  explicit FakeDaemon(Script script, bool abstract = false, std::size_t path_len = 0) {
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
    auto addr = tosk_ipc::unix_address(path_);
    EXPECT_TRUE(addr);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr->addr), addr->len), 0);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
    thread_ = std::thread([this, script = std::move(script)] {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      FakeConn conn(fd);
      script(conn);
      seen_ = conn.seen();
    });
  }
  ~FakeDaemon() {
    // Wakes an accept that no client answered, so a failed test cannot hang.
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  const std::string& path() const { return path_; }
  // Waits for the script to finish; then `seen` holds the requests it read.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  const std::vector<tosk_ipc::IpcRequest>& seen() const { return seen_; }

 private:
  std::string dir_;
  std::string path_;
  int listen_fd_ = -1;
  std::thread thread_;
  std::vector<tosk_ipc::IpcRequest> seen_;
};

}  // namespace tosk_test
