// The pure reducer of messages from other daemons (over a tunnel or inside a
// sealed relay cast): the message, its sender, the time and a snapshot of the
// rooms it concerns in; the ordered effects out. Takes no lock, does no I/O
// but logging, and its refusals, which a peer or a relay can repeat without
// end, go through the rate limit of remote faults. Thread-safe.
//
// Room-scoped messages (and chat lines in a private room) act only when the
// snapshot holds the room and its roster lists the sender: by nick, byte for
// byte, and by device key when the caller knows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tosk_daemon/react/effect.h"
#include "tosk_daemon/react/snapshot.h"
#include "tosk_daemon/state/repeated_faults.h"
#include "tosk_protocol/peer/message.h"

namespace tosk_daemon::react {

// `now_ms`: Unix milliseconds. `from`: the sender's nick as the transport
// names it. `key`: the sender's device key when known (the tunnel's, or the
// one that sealed a cast). `via`: p2p over a tunnel, relay_sealed for a
// cast; what the effects file and publish the message as. `faults`: where
// refusals are logged.
effect::Effects react_peer_message(std::int64_t now_ms, const snapshot::ClientSnapshot& snap, std::string from,
                                   tosk_protocol::peer::PeerMessage msg, const std::optional<effect::PeerKey>& key,
                                   tosk_protocol::TransportKind via, state::RepeatedFaults& faults);

// The room the caller snapshots for `msg`: the room of a room-scoped message
// or of a private-room chat line; none for anything else.
std::optional<tosk_protocol::RendezvousHash> consensus_hash(const tosk_protocol::peer::PeerMessage& msg);

// The kind's name for logs: "Chat" … "RoomEvents", "other" for file
// transfer, hints and invitations.
std::string_view peer_msg_kind(const tosk_protocol::peer::PeerMessage& msg);

}  // namespace tosk_daemon::react
