// The effects of one peer message from a tunnel, in the order they are
// applied: what the tunnel learns of the sender first, then the reducer's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tosk_daemon/react/effect.h"
#include "tosk_daemon/react/snapshot.h"
#include "tosk_daemon/state/repeated_faults.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/peer/message.h"

namespace tosk_daemon::tunnel {

// With a key: `NotePeerSeen`, then `TouchPeer` for a direct chat. The
// reducer's refusals are logged within the limit of `faults`.
react::effect::Effects inbound_effects(std::int64_t now_ms, const react::snapshot::ClientSnapshot& snap,
                                       const std::string& nick, const std::optional<tosk_protocol::PeerKey>& key,
                                       tosk_protocol::peer::PeerMessage msg, state::RepeatedFaults& faults);

}  // namespace tosk_daemon::tunnel
