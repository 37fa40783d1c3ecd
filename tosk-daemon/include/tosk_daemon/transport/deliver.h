// Handing one peer message for one nick to the tunnel manager: the one place
// that turns "send this to bob" into a tunnel send. Never uses the relay;
// callers that want the relay look at the outcome and seal for it
// themselves. Thread-safe; every call is its own task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tosk_daemon/rt/asio.h"
#include "tosk_protocol/peer/message.h"

namespace tosk_daemon::state {
class DaemonState;
}

namespace tosk_daemon::transport {

// What became of a message: 0 handed to a live tunnel, 1 queued behind a
// tunnel being set up, 2 and above not deliverable directly.
using Outcome = std::uint8_t;
inline constexpr Outcome sent_live = 0;
inline constexpr Outcome queued_for_tunnel = 1;
inline constexpr Outcome unreachable = 2;

// Finds the nick's key and hands the encoded message to the tunnels. No key,
// whether tunnels run or not: with `quiet` a WARN "deliver: no peer key
// known", else the "no_peer_key" notice for the user; 2. With a key but no
// tunnel manager running, 2.
rt::Task<Outcome> deliver_to_with(std::shared_ptr<state::DaemonState> st, std::string nick,
                                  tosk_protocol::peer::PeerMessage msg, bool quiet, bool queue_if_connecting);
// Chat: not quiet, queued behind a handshake.
rt::Task<Outcome> deliver_chat_with(std::shared_ptr<state::DaemonState> st, std::string nick,
                                    tosk_protocol::peer::PeerMessage msg);
// Control (room frames, invitations): quiet, queued behind a handshake.
rt::Task<Outcome> deliver_control_to(std::shared_ptr<state::DaemonState> st, std::string nick,
                                     tosk_protocol::peer::PeerMessage msg);

// Whether a tunnel to `nick` is up now; false while no tunnel manager runs.
bool has_live_tunnel(const state::DaemonState& st, const std::string& nick);

}  // namespace tosk_daemon::transport
