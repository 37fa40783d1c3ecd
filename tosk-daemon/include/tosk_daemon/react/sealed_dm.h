// Sealed direct messages and invitations from the relay, live or from its
// mailbox (effect RecvSealedDm): opened and checked, kept in the inbox, and
// only then acknowledged, so a crash or a failed store never loses an item
// the relay would otherwise delete. Runs inside the applier, one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tosk_daemon/react/effect.h"
#include "tosk_daemon/rt/asio.h"

namespace tosk_daemon::state {
class DaemonState;
}

namespace tosk_daemon::react {

rt::Task<void> recv_sealed_dm(std::shared_ptr<state::DaemonState> st, effect::fx::RecvSealedDm e);

// An item that did not open: warned, announced, never acknowledged.
void note_undecryptable_dm(state::DaemonState& st, const std::string& from, std::optional<std::int64_t> mailbox_id);

}  // namespace tosk_daemon::react
