// Direct messages sent toward a tunnel, from the send until the peer's
// acknowledgement: the one owner of the unacknowledged-chat map
// (`DaemonState::unacked_dms`) for the send path, the tunnel events, the
// sweeper and the stop. A message is kept there (and on disk) before it is
// handed over, so an acknowledgement can never beat it; it goes through the
// relay, sealed, when its tunnel closes or its attempt is given up, or when
// no acknowledgement came within `ack_limit` while no attempt for the peer
// is under way.
//
// The bounds. A tunnel's round trip is milliseconds and the peer answers once
// it has filed the message, so a send waits `delivered_wait` for the answer
// before it says "delivered"; otherwise it says "queued", and a later
// `delivery_confirmed` or "dm_relayed" event says what became of it.
// `ack_limit` (5 s) is far beyond a loaded peer's answer, past the 3.2 s in
// which a tunnel whose peer went silent gives up on its unacknowledged data
// (whose close relays the message first), and well short of the 45 s a
// silent tunnel still counts as up.
//
// Thread-safe: the map is the state's; each watch is a task on its own strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tosk_daemon/rt/asio.h"
#include "tosk_daemon/state/unacked_dms.h"
#include "tosk_daemon/transport/deliver.h"
#include "tosk_protocol/peer/message.h"

namespace tosk_daemon::state {
class DaemonState;
}

namespace tosk_daemon::tunnel {

inline constexpr std::chrono::seconds delivered_wait{1};
inline constexpr std::chrono::seconds ack_limit{5};

// What became of one direct message handed toward a tunnel.
struct HandOff {
  // `transport::sent_live` (into a connection whose session is up),
  // `queued_for_tunnel` (behind an attempt or a handshake), or unreachable:
  // nothing was handed over and the message is the caller's again.
  transport::Outcome out = transport::unreachable;
  // Fires on the peer's acknowledgement.
  std::shared_ptr<rt::Latch> acked;
};

// Keeps `dm` for `nick`, hands `chat` (the same message as a peer message)
// to the tunnels, and watches for the acknowledgement. `queue` lets it wait
// behind a tunnel being set up. A message nothing could take is handed back,
// unless a tunnel's end took it from the map meanwhile: then it is on its way
// through the relay and counts as queued.
rt::Task<HandOff> hand_to_tunnel(std::shared_ptr<state::DaemonState> st, std::string nick,
                                 tosk_protocol::peer::PeerMessage chat, state::PendingDm dm, bool queue);

// Whether `acked` fires within `limit`.
rt::Task<bool> acked_within(std::shared_ptr<state::DaemonState> st, std::shared_ptr<rt::Latch> acked,
                            std::chrono::steady_clock::duration limit);

// What became of messages taken out of the map.
struct RelayedDms {
  std::size_t count = 0;    // handed to the relay
  bool off = false;         // relay fallback is off: all discarded
  std::size_t dropped = 0;  // discarded: relay fallback off, or nothing to seal for
};

// Takes every message waiting for `nick` and sends each through the relay,
// sealed with its own time stamp, its file kept until the relay answered
// (with relaying off: discarded, files removed). None when nothing waited.
rt::Task<std::optional<RelayedDms>> relay_pending_dms(std::shared_ptr<state::DaemonState> st, std::string nick);

// The same for messages already taken out.
rt::Task<RelayedDms> relay_taken_dms(std::shared_ptr<state::DaemonState> st, std::string nick,
                                     std::vector<state::PendingDm> dms);

}  // namespace tosk_daemon::tunnel
