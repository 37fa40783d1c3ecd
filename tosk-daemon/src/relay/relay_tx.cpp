/*
 * RelayTx keeps the single current relay sink behind an async mutex. `replace` swaps the sink
 * under that lock, and both send methods take the same lock, so a send never sees a half-swapped
 * sink and sends go out one at a time. With no sink installed, every send fails at once with
 * relay_not_connected instead of waiting for one. Envelopes are encoded and framed before the lock
 * is taken, so framing work and framing failures never hold other senders back.
 */
#include "tosk_daemon/relay/relay_tx.h"

#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/compress.h"

namespace tosk_daemon::net::relay::tx {

// Starts with no sink: every send fails until `replace` installs one.
std::shared_ptr<RelayTx> RelayTx::disconnected(rt::Executor ex) {
  return std::make_shared<RelayTx>(std::move(ex));
}

rt::Task<void> RelayTx::replace(std::unique_ptr<RelaySink> sink) {
  std::unique_ptr<RelaySink> old;
  {
    auto guard = co_await mu_.lock();
    // Passing an empty pointer disconnects; the previous sink is kept in `old` rather than
    // destroyed while the lock is held.
    old = std::exchange(sink_, std::move(sink));
  }
  // `old` goes here, after the lock: its teardown may take a while.
}

tosk_protocol::Result<Bytes> RelayTx::frame_envelope(OpId op, const ClientMsg& msg) {
  const Bytes payload = tosk_protocol::encode(tosk_protocol::signaling::ClientEnvelope{op, msg});
  Bytes framed;
  if (auto ok = tosk_protocol::compress::frame(payload, framed); !ok) {
    return std::unexpected(tosk_protocol::compress::to_error(ok.error()).context("frame relay message"));
  }
  return framed;
}

rt::Task<Status> RelayTx::send_envelope(OpId op, ClientMsg msg) {
  auto framed = frame_envelope(op, msg);
  if (!framed) co_return std::unexpected(std::move(framed.error()));
  auto guard = co_await mu_.lock();
  if (!sink_) co_return tosk_protocol::fail("relay_not_connected", std::string(not_connected_text));
  auto sent = co_await sink_->send_binary(std::move(*framed));
  if (!sent) co_return std::unexpected(std::move(sent.error()).context("ws send"));
  co_return Status{};
}

rt::Task<Status> RelayTx::send_ping() {
  auto guard = co_await mu_.lock();
  if (!sink_) co_return tosk_protocol::fail("relay_not_connected", "relay not connected");
  auto sent = co_await sink_->send_ping();
  if (!sent) co_return std::unexpected(std::move(sent.error()).context("ws ping"));
  co_return Status{};
}

}  // namespace tosk_daemon::net::relay::tx
