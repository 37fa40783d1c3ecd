#include "tosk_daemon/transport/deliver.h"

#include <fmt/format.h>

#include "tosk_daemon/state/daemon_state.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::transport {

namespace log = tosk_protocol::log;

rt::Task<Outcome> deliver_to_with(std::shared_ptr<state::DaemonState> st, std::string nick,
                                  tosk_protocol::peer::PeerMessage msg, bool quiet, bool queue_if_connecting) {
  // No tunnel manager runs in this daemon yet, so its slot stays empty and
  // nothing goes directly: the caller decides about the relay at once,
  // without a "no key" notice for a message the relay may still carry.
  if (!st->tunnels.is_set()) co_return unreachable;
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
  // The slot is set only by a tunnel manager, which is not built yet.
  (void)msg;
  (void)queue_if_connecting;
  co_return unreachable;
}

rt::Task<Outcome> deliver_chat_with(std::shared_ptr<state::DaemonState> st, std::string nick,
                                    tosk_protocol::peer::PeerMessage msg) {
  return deliver_to_with(std::move(st), std::move(nick), std::move(msg), false, true);
}

rt::Task<Outcome> deliver_control_to(std::shared_ptr<state::DaemonState> st, std::string nick,
                                     tosk_protocol::peer::PeerMessage msg) {
  return deliver_to_with(std::move(st), std::move(nick), std::move(msg), true, true);
}

bool has_live_tunnel(const state::DaemonState&, const std::string&) {
  // See deliver_to_with: without a tunnel manager there is no live tunnel.
  return false;
}

}  // namespace tosk_daemon::transport
