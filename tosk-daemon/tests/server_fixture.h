// A daemon's socket server running in this process on a private world:
// the state built from a temporary home, a listener on a temporary path, the
// accept loop on a small thread pool. Tests talk to it as any client does,
// over the socket, with blocking frame reads that all carry a deadline.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tosk_config/testing/temp_home.h"
#include "tosk_daemon/ipc/listener.h"
#include "tosk_daemon/server/server.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_ipc/connect.h"
#include "tosk_ipc/envelope.h"
#include "tosk_ipc/frame.h"
#include "tosk_ipc/path.h"
#include "tosk_platform/identity.h"

namespace tosk_test {

// agentx must ask before reading; everyone else may do anything.
inline constexpr const char* policy_confirm_read =
    R"({"default": {"allow": ["*"]}, "agent": {"agentx": {"allow": ["*"], "confirm": ["read"]}}})";

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tosk_daemon::state::DaemonState;

class ServerWorld {
 public:
  // `policy_json`, when given, is written to the home folder's policy.json
  // before the state is built.
  explicit ServerWorld(std::optional<std::string> policy_json = std::nullopt,
                       tosk_daemon::server::ServerOptions options = {})
      : io_(2) {
    std::filesystem::create_directories(home_.tosk_home());
    if (policy_json) std::ofstream(home_.tosk_home() / "policy.json") << *policy_json;
    auto env = home_.env();
    auto events = std::make_shared<tosk_daemon::rt::Broadcast<tosk_protocol::wire::WireEvent>>(
        tosk_daemon::state::broadcast_capacity);
    auto identity = std::make_shared<const tosk_platform::identity::PeerIdentity>(
        tosk_platform::identity::ephemeral());
    st_ = DaemonState::create(io_.get_executor(), tosk_config::Config{}, identity, events, env);
    socket_path_ = (home_.root() / "run" / "tosk.sock").string();
    auto listener = tosk_daemon::ipc::bind(io_.get_executor(), socket_path_);
    if (!listener) {
      ADD_FAILURE() << listener.error().message();
      return;
    }
    asio::co_spawn(io_, tosk_daemon::server::accept_loop(std::move(*listener), st_, options),
                   [](std::exception_ptr) {});
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ServerWorld() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  DaemonState& state() { return *st_; }
  const std::string& socket_path() const { return socket_path_; }
  const tosk_config::testing::TempHome& home() const { return home_; }

  // A raw connection to the daemon; -1 on failure.
  int connect_fd() const { return tosk_ipc::connect_unix(socket_path_).value_or(-1); }

 private:
  tosk_config::testing::TempHome home_;
  asio::io_context io_;
  std::shared_ptr<DaemonState> st_;
  std::string socket_path_;
  std::vector<std::thread> threads_;
};

// A plain client over one connection: writes requests, reads frames with a
// deadline.
class RawClient {
 public:
  explicit RawClient(const ServerWorld& w) : stream_(w.connect_fd()) {}

  bool connected() const { return !stream_.closed(); }
  int fd() const { return stream_.fd(); }

  std::string request(const tosk_protocol::cmd::Cmd& cmd) {
    std::string id = tosk_ipc::mint_id(next_);
    EXPECT_TRUE(stream_.write_frame(tosk_ipc::encode_request({id, cmd})));
    return id;
  }
  // As request, towards a server that may already have closed the
  // connection: then the write fails, which is no test failure.
  bool try_request(const tosk_protocol::cmd::Cmd& cmd) {
    return static_cast<bool>(stream_.write_frame(tosk_ipc::encode_request({tosk_ipc::mint_id(next_), cmd})));
  }
  void write_raw(tosk_protocol::ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(stream_.fd(), bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  // The next frame; none at end of stream or when the deadline passes (then
  // `timed_out` is set).
  std::optional<tosk_ipc::IpcFrame> next_frame(std::chrono::milliseconds limit = 5s) {
    timed_out = false;
    auto body = stream_.read_body(std::chrono::steady_clock::now() + limit);
    if (!body) {
      timed_out = body.error().code() == "timeout";
      return std::nullopt;
    }
    if (!*body) return std::nullopt;
    auto frame = tosk_ipc::decode_frame(**body);
    EXPECT_TRUE(frame) << frame.error().message();
    if (!frame) return std::nullopt;
    return std::move(*frame);
  }

  // The next Response frame, skipping events and records.
  std::optional<tosk_ipc::IpcResponse> next_response(std::chrono::milliseconds limit = 5s) {
    for (;;) {
      auto f = next_frame(limit);
      if (!f) return std::nullopt;
      if (auto* r = f->get_if<tosk_ipc::IpcFrame::Response>()) return std::move(r->value);
    }
  }

  // Sends and waits for the answer with the same id.
  tosk_ipc::IpcResponse call(const tosk_protocol::cmd::Cmd& cmd) {
    const std::string id = request(cmd);
    for (;;) {
      auto r = next_response();
      if (!r) {
        ADD_FAILURE() << "no response to " << cmd.name();
        return {};
      }
      if (r->id == id) return std::move(*r);
    }
  }

  bool timed_out = false;

 private:
  tosk_ipc::FrameStream stream_;
  std::uint64_t next_ = 0;
};

}  // namespace tosk_test
