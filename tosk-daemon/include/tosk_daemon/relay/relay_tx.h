// The write side of the relay link: the only writer of the relay WebSocket.
// The outbox drain task writes operations through it and the keepalive task
// writes pings; the link supervisor installs a new write half after every
// successful connect. One async mutex guards the write half and is held across
// one message's send and flush, so a ping never lands inside a message.
//
// The write half is abstract (`RelaySink`), so the WebSocket lives with the
// link code and tests can stand in their own. Thread-safe; share by
// `std::shared_ptr` (the keepalive task holds one too).
#pragma once

#include <memory>
#include <string_view>

#include "tosk_daemon/rt/async_mutex.h"
#include "tosk_protocol/bytes.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/signaling/client.h"

namespace tosk_daemon::net::relay::tx {

using tosk_protocol::Bytes;
using tosk_protocol::Status;
using tosk_protocol::signaling::ClientMsg;
using tosk_protocol::signaling::OpId;

// The sending half of one relay connection. Called only under the
// `RelayTx` lock, so one call at a time. Errors carry the transport's own
// message; `RelayTx` adds "ws send" / "ws ping" in front.
class RelaySink {
 public:
  virtual ~RelaySink() = default;
  // One binary message holding `frame`: wait until ready, send, flush.
  virtual rt::Task<Status> send_binary(Bytes frame) = 0;
  // One ping with an empty payload, sent and flushed.
  virtual rt::Task<Status> send_ping() = 0;
};

// "relay not connected — the daemon is serving locally and retrying in the background"
inline constexpr std::string_view not_connected_text =
    "relay not connected \xE2\x80\x94 the daemon is serving locally and retrying in the background";

class RelayTx {
 public:
  // No write half yet; built once at daemon start-up.
  static std::shared_ptr<RelayTx> disconnected(rt::Executor ex);
  explicit RelayTx(rt::Executor ex) : mu_(std::move(ex)) {}

  // Drops the previous write half (with anything it still buffered) and
  // keeps `sink` from now on. A write half is never removed otherwise: after
  // a link drops, the dead one stays until the next connect replaces it.
  rt::Task<void> replace(std::unique_ptr<RelaySink> sink);

  // Encodes {op, msg} as a `ClientEnvelope`, wraps it in the payload frame
  // (both before the lock) and sends it as one binary message. Errors: code
  // "relay_not_connected" with `not_connected_text` when no write half was
  // ever installed; a frame over the size limit; the sink's error with the
  // context "ws send".
  rt::Task<Status> send_envelope(OpId op, ClientMsg msg);

  // One ping. Errors: "relay not connected" without a write half; the sink's
  // error with the context "ws ping".
  rt::Task<Status> send_ping();

  // The bytes `send_envelope` writes for one operation (exposed for tests
  // and for the link's own diagnostics).
  static tosk_protocol::Result<Bytes> frame_envelope(OpId op, const ClientMsg& msg);

 private:
  rt::AsyncMutex mu_;
  std::unique_ptr<RelaySink> sink_;  // guarded by mu_
};

}  // namespace tosk_daemon::net::relay::tx
