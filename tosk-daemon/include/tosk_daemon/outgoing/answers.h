// The words of a direct message's answers that are errors, and of the
// notices its driver files: one place, so the send command, the driver and
// the tests say the same.
#pragma once

#include <string>
#include <string_view>

#include "tosk_daemon/cmd/cmd_err.h"

namespace tosk_daemon::outgoing {

// "prekey_grant_rejected"; `item` is "message" or "invite".
cmd::CmdErr forged_grant_err(const std::string& nick, std::string_view item);
// "peer_offline": the relay did not confirm queueing within `seconds`.
std::string mailbox_timeout_msg(const std::string& nick, long seconds);
cmd::CmdErr peer_offline_err(const std::string& nick);
// "no_peer_key": nothing known to seal for.
cmd::CmdErr no_key_err(const std::string& nick, std::string_view item);
// "p2p_unreachable": no tunnel, and relaying is off.
cmd::CmdErr unreachable_err(const std::string& nick, std::string_view item);
// The relay refused every copy: a full mailbox in the relay's own words,
// anything else with what was not sent.
cmd::CmdErr refused_err(const std::string& nick, const cmd::CmdErr& why);
// "not_answered": the driver ended before it could say (a stop); the
// message stays on disk.
cmd::CmdErr unanswered_err(const std::string& nick);
// What a notice adds for relayed messages that go once, `them` saying
// which ("it is", "they are"): ", once: it is not sent again if lost (…)".
std::string once_clause(const std::string& nick, std::string_view them);
// "dm_not_kept": why a message could not be kept on disk.
std::string not_kept_text(const std::string& nick, const std::string& why);

}  // namespace tosk_daemon::outgoing
