/*
 * Sends a peer message to a nick over the direct tunnels. deliver_to_with looks up the nick's peer
 * key, encodes the message, hands it to the tunnel manager and maps its TunnelSend result onto
 * Outcome. deliver_chat_with and deliver_control_to differ only in quiet: chat reports a missing
 * key to the user as a system notice, while control only logs it. Both allow queueing while a
 * tunnel connects.
 */
#include "tosk_daemon/transport/deliver.h"

#include <fmt/format.h>

#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/tunnel/p2p.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::transport {

namespace log = tosk_protocol::log;

rt::Task<Outcome> deliver_to_with(std::shared_ptr<state::DaemonState> st, std::string nick,
                                  tosk_protocol::peer::PeerMessage msg, bool quiet, bool queue_if_connecting) {
  // The key first: a nick nobody knows a key for is told about whether or
  // not tunnels run, so the user learns why nothing went directly.
  const auto key = st->peer_key_for_nick(nick);
  if (!key) {
    if (quiet) {
      log::warn("deliver: no peer key known", {{"peer", nick}});
    } else {
      st->publish_own(state::WireEvent(state::WireEvent::System{tosk_protocol::wire::payloads::SystemNotice{
          "no_peer_key",
          fmt::format("no encryption key known for {}; can't send privately (exchange identities first)", nick)}}));
    }
    co_return unreachable;
  }
  auto tunnels = st->tunnels.get();
  // With no tunnel manager the result is unreachable, as it is for a missing key, and nothing is
  // tried.
  if (!tunnels) co_return unreachable;
  auto encoded = tosk_protocol::encode(msg);
  auto t = *tunnels;
  auto sending = t->try_send_inner(st, *key, std::move(nick), std::move(encoded), queue_if_connecting);
  const tunnel::TunnelSend out = co_await std::move(sending);
  // Outcome comes from a static_cast of the TunnelSend value, so the two enums must keep matching
  // values.
  co_return static_cast<Outcome>(out);
}

rt::Task<Outcome> deliver_chat_with(std::shared_ptr<state::DaemonState> st, std::string nick,
                                    tosk_protocol::peer::PeerMessage msg) {
  return deliver_to_with(std::move(st), std::move(nick), std::move(msg), false, true);
}

rt::Task<Outcome> deliver_control_to(std::shared_ptr<state::DaemonState> st, std::string nick,
                                     tosk_protocol::peer::PeerMessage msg) {
  return deliver_to_with(std::move(st), std::move(nick), std::move(msg), true, true);
}

bool has_live_tunnel(const state::DaemonState& st, const std::string& nick) {
  return tunnel::has_live_tunnel(st, nick);
}

}  // namespace tosk_daemon::transport
