// The capability each local command needs. Pure; the table is complete by
// construction (a command without an entry fails to compile).
#pragma once

#include <optional>

#include "tosk_policy/capability.h"
#include "tosk_protocol/cmd.h"
#include "tosk_protocol/convo.h"

namespace tosk_policy::command {

using capability::Capability;

// The capability `cmd` needs. `focus` is the conversation the daemon is
// focused on; only `send` without a target reads it.
Capability capability_of(const tosk_protocol::cmd::Cmd& cmd,
                         const std::optional<tosk_protocol::Convo>& focus);

// What saying something needs: a peer target is a direct message; a room
// target is a lobby when it reads as a thread or cohort lobby ("#N", "c#N")
// and a room otherwise; without a target the focus decides; with neither it
// is a board post.
Capability send_capability(const std::optional<tosk_protocol::cmd::Target>& target,
                           const std::optional<tosk_protocol::Convo>& focus);

}  // namespace tosk_policy::command
