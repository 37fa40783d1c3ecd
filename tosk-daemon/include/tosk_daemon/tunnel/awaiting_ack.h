// Direct messages sent toward a tunnel, from the send until the peer's
// acknowledgement: the one owner of the unacknowledged-chat map
// (`DaemonState::unacked_dms`) and of the peers remembered as unreachable
// directly (`DaemonState::direct_unreachable`) for the send path, the tunnel
// events, the sweeper and the stop. A message is kept there (and on disk)
// before it is handed over, so an acknowledgement can never beat it.
//
// The rule. With relaying on, a message the tunnel has not carried
// (acknowledged) within `ack_limit` of its send goes through the relay,
// sealed; at once when its attempt is known to have failed (its answer named
// no usable address, its dial gave up, the sweeper gave up) or its tunnel
// closed, and `tunnel_up_limit` after its send when no session to the peer
// is up by then, however long our own candidates took to gather. Such a failure makes the peer remembered as
// unreachable: its next messages go straight through the relay while a
// send retries the tunnel now and then.
// With relaying off, nothing is given up while the message's session is
// live: it is offered again over the session now and then; once it is gone the message is held, on disk, for the next tunnel
// to the peer, and the user is told it was not acknowledged and may not
// have arrived. A message that cannot be sealed for the relay is held the
// same way.
//
// The bounds. A tunnel's round trip is milliseconds and the peer answers once
// it has filed the message, so a send waits `delivered_wait` for the answer
// before it says "delivered"; otherwise it says "queued", and a later
// `delivery_confirmed`, "dm_relayed" or "dm_unacknowledged" event says what
// became of it. `ack_limit` (5 s) is far beyond a loaded peer's answer, past
// the 3.2 s in which a tunnel whose peer went silent gives up on its
// unacknowledged data (whose close relays the message first), and well short
// of the 45 s a silent tunnel still counts as up. `tunnel_up_limit` (4 s) is
// as long as a dial's handshake tries, and far beyond the answer's round
// trip through the relay and a handshake that succeeds: a tunnel not up by
// then will not carry the message within `ack_limit`.
//
// Relaying runs in a task of its own per batch of taken messages, never in
// the tunnel event loop or the sweeper: one peer's look-ups at a slow relay
// hold up no other peer's tunnel. Thread-safe: the maps are the state's;
// each watch and each relaying is a task on its own strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tosk_daemon/rt/asio.h"
#include "tosk_daemon/state/unacked_dms.h"
#include "tosk_daemon/transport/deliver.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/peer/message.h"

namespace tosk_daemon::state {
class DaemonState;
struct AckTally;
}  // namespace tosk_daemon::state

namespace tosk_daemon::tunnel {

inline constexpr std::chrono::seconds delivered_wait{1};
inline constexpr std::chrono::seconds ack_limit{5};
inline constexpr std::chrono::seconds tunnel_up_limit{4};
// Relaying off, a message the live session has not brought there is offered
// again over it, at most this far apart: a peer's disk that fills for a
// while delays it by no more once there is room.
inline constexpr std::chrono::seconds reoffer_cap{30};

// What became of one direct message handed toward a tunnel.
struct HandOff {
  // `transport::sent_live` (into a connection whose session is up),
  // `queued_for_tunnel` (behind an attempt or a handshake), or unreachable:
  // nothing was handed over and the message is the caller's again.
  transport::Outcome out = transport::unreachable;
  // Fires on the peer's acknowledgement.
  std::shared_ptr<rt::Latch> acked;
};

// Whether a direct message to `nick` goes straight through the relay:
// relaying is on and the nick's key is remembered as unreachable directly.
bool relay_first(const state::DaemonState& st, const std::string& nick);

// Keeps `dm` for `nick`, watches for the acknowledgement, its clocks running
// from `sent_at`, and hands `chat` (the same message as a peer message) to
// the tunnels. `queue` lets it wait behind a tunnel being set up. A message nothing could take is handed back,
// unless a tunnel's end took it from the map meanwhile: then it is on its way
// through the relay and counts as queued. For a nick that goes relay first
// nothing is handed over (unreachable), and at most once per retry period a
// tunnel attempt is started in the background.
rt::Task<HandOff> hand_to_tunnel(std::shared_ptr<state::DaemonState> st, std::string nick,
                                 tosk_protocol::peer::PeerMessage chat, state::PendingDm dm, bool queue,
                                 std::chrono::steady_clock::time_point sent_at);

// Whether `acked` fires within `limit`.
rt::Task<bool> acked_within(std::shared_ptr<state::DaemonState> st, std::shared_ptr<rt::Latch> acked,
                            std::chrono::steady_clock::duration limit);

// What became of messages taken out of the map.
struct RelayedDms {
  std::size_t count = 0;        // handed to the relay
  bool off = false;             // relay fallback is off: all held
  std::size_t held = 0;         // relaying off: held for the next tunnel
  std::size_t unsealed = 0;     // nothing could be sealed for them: held for the next tunnel
  bool grant_rejected = false;  // among those, a prekey grant failed its check
  // The relay's answers to the copies handed to it, one tally per message.
  std::vector<std::shared_ptr<state::AckTally>> tallies;
};

// Takes every message waiting for `nick` and sends each through the relay,
// sealed with its own time stamp, where it waits for its receipt
// (tunnel/relay_receipt.h).
// With relaying off they are held for the next tunnel instead. None when
// nothing waited (or, relaying off, everything waiting was held already).
rt::Task<std::optional<RelayedDms>> relay_pending_dms(std::shared_ptr<state::DaemonState> st, std::string nick);

// The same for messages already taken out; one that cannot be sealed goes
// back into the map, held.
rt::Task<RelayedDms> relay_taken_dms(std::shared_ptr<state::DaemonState> st, std::string nick,
                                     std::vector<state::PendingDm> dms);

// Says what became of the messages once `relay_waiting_later` is done.
using RelayReport = std::function<void(state::DaemonState&, const std::optional<RelayedDms>&)>;

// `relay_pending_dms` without waiting for it: the messages are taken (or,
// relaying off, held) now, relayed in a task of their own, and `report`
// runs when that is done (at once when nothing was taken).
void relay_waiting_later(std::shared_ptr<state::DaemonState> st, std::string nick, RelayReport report);

// The notices for a closed tunnel's or a late acknowledgement's messages:
// "dm_relayed", "dm_unacknowledged" (held, relaying off) and "dm_not_sent"
// (held, nothing to seal for), each opening with `what` ("direct tunnel to
// bob closed").
void tell_relayed(state::DaemonState& st, const std::string& nick, const std::string& what,
                  const std::optional<RelayedDms>& relayed);

// Keeps `dm` (its file included) for the next tunnel to `nick`, or the next
// start: one that waited through a restart, or one that cannot be sealed.
void hold_for_next_tunnel(state::DaemonState& st, const std::string& nick, state::PendingDm dm);

// The peer behind `key` cannot be reached directly for now.
void mark_unreachable(state::DaemonState& st, const tosk_protocol::PeerKey& key);

// A tunnel to `key` is up: the key is reachable again, and the messages held
// for it are handed to the tunnel (in a task of their own) and watched again.
void tunnel_up_for(std::shared_ptr<state::DaemonState> st, tosk_protocol::PeerKey key);

}  // namespace tosk_daemon::tunnel
