// What a daemon state's outbox writes to the relay: a write half that keeps
// every frame, one drain pass through it, and the frames decoded.
#pragma once

#include <memory>
#include <vector>

#include "tosk_daemon/relay/outbox.h"
#include "tosk_daemon/relay/relay_tx.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_protocol/compress.h"

namespace tosk_test {

class RecordingSink : public tosk_daemon::net::relay::tx::RelaySink {
 public:
  explicit RecordingSink(std::shared_ptr<std::vector<tosk_protocol::Bytes>> frames)
      : frames_(std::move(frames)) {}
  tosk_daemon::rt::Task<tosk_protocol::Status> send_binary(tosk_protocol::Bytes frame) override {
    frames_->push_back(std::move(frame));
    co_return tosk_protocol::Status{};
  }
  tosk_daemon::rt::Task<tosk_protocol::Status> send_ping() override { co_return tosk_protocol::Status{}; }

 private:
  std::shared_ptr<std::vector<tosk_protocol::Bytes>> frames_;
};

inline tosk_daemon::rt::Task<bool> always_connected() { co_return true; }

// Every queued operation, written in queue order.
inline tosk_daemon::rt::Task<std::vector<tosk_protocol::Bytes>> drain_written(
    std::shared_ptr<tosk_daemon::state::DaemonState> st) {
  auto frames = std::make_shared<std::vector<tosk_protocol::Bytes>>();
  co_await st->relay_tx->replace(std::make_unique<RecordingSink>(frames));
  co_await st->outbox->drain_once(*st->relay_tx, tosk_daemon::outbox::LinkCheck(&always_connected));
  co_return *frames;
}

// The operations in written frames, decoded.
inline std::vector<tosk_protocol::signaling::ClientMsg> decode_frames(const std::vector<tosk_protocol::Bytes>& frames) {
  std::vector<tosk_protocol::signaling::ClientMsg> out;
  for (const auto& f : frames) {
    auto payload = tosk_protocol::compress::unframe(f);
    out.push_back(tosk_protocol::decode<tosk_protocol::signaling::ClientEnvelope>(*payload)->msg);
  }
  return out;
}

// The bytes written for one operation.
inline tosk_protocol::Bytes frame_of(std::uint64_t op, const tosk_protocol::signaling::ClientMsg& msg) {
  return *tosk_daemon::net::relay::tx::RelayTx::frame_envelope(tosk_protocol::signaling::OpId{op}, msg);
}

}  // namespace tosk_test
