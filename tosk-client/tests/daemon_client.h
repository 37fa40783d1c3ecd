// A minimal blocking client of the daemon's socket for end-to-end tests:
// requests with ids r1, r2, … and frame reads that all carry a deadline.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "tosk_ipc/connect.h"
#include "tosk_ipc/envelope.h"
#include "tosk_ipc/frame.h"

namespace tosk_test {

// A raw connection to `path`; -1 on failure.
inline int connect_socket(const std::string& path) { return tosk_ipc::connect_unix(path).value_or(-1); }

class DaemonClient {
 public:
  explicit DaemonClient(const std::string& path) : stream_(connect_socket(path)) {}
  bool connected() const { return !stream_.closed(); }

  // False when the daemon already closed the connection.
  bool try_send(const tosk_protocol::cmd::Cmd& cmd) {
    return static_cast<bool>(stream_.write_frame(tosk_ipc::encode_request({tosk_ipc::mint_id(next_), cmd})));
  }

  std::string send(const tosk_protocol::cmd::Cmd& cmd) {
    std::string id = tosk_ipc::mint_id(next_);
    EXPECT_TRUE(stream_.write_frame(tosk_ipc::encode_request({id, cmd})));
    return id;
  }

  // The next frame; none at end of stream or at the deadline (`timed_out`).
  std::optional<tosk_ipc::IpcFrame> next_frame(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    timed_out = false;
    auto body = stream_.read_body(std::chrono::steady_clock::now() + limit);
    if (!body) {
      timed_out = body.error().code() == "timeout";
      return std::nullopt;
    }
    if (!*body) return std::nullopt;
    auto frame = tosk_ipc::decode_frame(**body);
    if (!frame) return std::nullopt;
    return std::move(*frame);
  }

  // Sends and waits for the response with the same id.
  std::optional<tosk_ipc::IpcResponse> call(const tosk_protocol::cmd::Cmd& cmd) {
    const std::string id = send(cmd);
    for (;;) {
      auto f = next_frame();
      if (!f) return std::nullopt;
      auto* r = f->get_if<tosk_ipc::IpcFrame::Response>();
      if (r && r->value.id == id) return std::move(r->value);
    }
  }

  bool timed_out = false;

 private:
  tosk_ipc::FrameStream stream_;
  std::uint64_t next_ = 0;
};

}  // namespace tosk_test
