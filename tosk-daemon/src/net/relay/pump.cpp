/*
 * Runs the read side of one relay session. It reads WebSocket items, unframes the binary ones and
 * decodes each payload as a server message. Signals go to the tunnel manager; every other message
 * is turned into effects by react_server and applied to the daemon state. An orderly close returns
 * success. A read error or a frame that cannot be unframed ends the pump with that error, which
 * ends the session in the supervisor's race. A message that fails to decode or handle is only
 * reported through remote_faults, and reading goes on.
 */
#include "tosk_daemon/net/relay/pump.h"

#include <fmt/format.h>

#include "tosk_daemon/react/apply.h"
#include "tosk_daemon/react/server.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/tunnel/p2p.h"
#include "tosk_mesh/room/host.h"
#include "tosk_protocol/compress.h"
#include "tosk_protocol/log.h"
#include "tosk_protocol/signaling/server.h"

namespace tosk_daemon::net::relay {

namespace log = tosk_protocol::log;
using tosk_protocol::Status;

rt::Task<Status> dispatch(std::shared_ptr<state::DaemonState> st, Bytes payload) {
  auto msg = tosk_protocol::signaling::decode_server_msg(payload);
  if (!msg) {
    // An oversized message gets its own error code, too_large, so it can be told apart from
    // malformed input.
    const bool too_large = msg.error().too_large();
    co_return std::unexpected(
        Error(too_large ? "too_large" : "decode", msg.error().display()).context("decode ServerMsg"));
  }
  // Signals go to the tunnel manager, one at a time inside the pump; with
  // tunnels off they are dropped without a word.
  if (auto* sig = msg->get_if<tosk_protocol::signaling::server::SignalRecv>()) {
    auto handling = tunnel::on_signal(st, sig->from.str(), std::move(sig->signal));
    co_await std::move(handling);
    co_return Status{};
  }
  // One timestamp per message, so all effects from a single message see the same time.
  const auto now = static_cast<std::int64_t>(tosk_mesh::host::now_ms());
  auto effects = react::react_server(std::move(*msg), now, st->remote_faults);
  co_await react::apply(st, std::move(effects));
  co_return Status{};
}

rt::Task<Status> pump(std::shared_ptr<state::DaemonState> st, RelayReader& reader) {
  for (;;) {
    auto item = co_await reader.read();
    if (!item) co_return std::unexpected(std::move(item.error()));
    if (item->kind == ReadItem::Kind::closed) {
      log::warn("relay closed connection");
      co_return Status{};
    }
    // Only binary items carry protocol frames; anything else is skipped without ending the
    // session.
    if (item->kind != ReadItem::Kind::binary) continue;
    auto payload = tosk_protocol::compress::unframe(item->data);
    if (!payload) {
      co_return tosk_protocol::fail("bad_frame", fmt::format("frame decode: {}", payload.error().display()));
    }
    auto handled = co_await dispatch(st, std::move(*payload));
    // A relay can send what does not decode without end.
    if (!handled) {
      st->remote_faults.warn_as("relay message handler error",
                                fmt::format("relay message handler error: {}", handled.error().message()));
    }
  }
}

}  // namespace tosk_daemon::net::relay
