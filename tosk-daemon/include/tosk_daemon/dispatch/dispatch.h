// The one road from a local command to its handler: the consent gate (the
// caller's capability checked and counted under the policy), then the handler
// that belongs to the command. Callers: the socket server (inline, in a task
// of its own, and again after an approval) and, later, the web cockpit.
//
// Every function here may run on many tasks at once; each takes its own
// shared handle on the state.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "tosk_daemon/caller.h"
#include "tosk_daemon/cmd/cmd_err.h"
#include "tosk_daemon/rt/asio.h"
#include "tosk_protocol/bytes.h"
#include "tosk_protocol/cmd.h"
#include "tosk_protocol/convo.h"
#include "tosk_protocol/response.h"

namespace tosk_daemon::state {
class DaemonState;
}

namespace tosk_daemon::dispatch {

using Outcome = std::expected<tosk_protocol::CmdResponse, cmd::CmdErr>;

// The conversation the daemon is focused on, as the consent policy sees it:
// a peer focus is the direct conversation, a room focus its parsed room id
// (none when the id does not parse).
rt::Task<std::optional<tosk_protocol::Convo>> focus_convo(std::shared_ptr<state::DaemonState> st);

// The consent gate alone: the capability in the focused conversation,
// checked and counted under the caller's rules. The refusal, or none when the
// handler may run (for a caller that then runs it as trusted).
rt::Task<std::optional<cmd::CmdErr>> consent_gate(std::shared_ptr<state::DaemonState> st,
                                                  const caller::CallerCtx& caller,
                                                  const tosk_protocol::cmd::Cmd& cmd);

// Gate, then handler. Refusals: the policy's "policy_denied" and
// "policy_rate_limited", and "policy_confirm_required" for a command that
// needs a human (this gate never waits for one).
rt::Task<Outcome> run_command(std::shared_ptr<state::DaemonState> st, caller::CallerCtx caller,
                              tosk_protocol::cmd::Cmd cmd);

// `run_command` framed as the response to request `id`. Never fails.
rt::Task<tosk_protocol::Bytes> dispatch(std::shared_ptr<state::DaemonState> st, std::string id,
                                        caller::CallerCtx caller, tosk_protocol::cmd::Cmd cmd);

}  // namespace tosk_daemon::dispatch
