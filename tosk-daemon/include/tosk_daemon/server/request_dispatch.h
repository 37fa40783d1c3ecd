// Handling one decoded request on a connection: the five stream commands are
// the connection's own business; every other command passes the consent
// pre-check and then runs inline, in a task of its own (a waiting `recv`, past
// the consent gate), or after a human approved it (the approval wait, up to
// 120 s). Tasks of their own take a place in the connection's work budget.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "tosk_daemon/caller.h"
#include "tosk_daemon/ipc/connection_io.h"
#include "tosk_daemon/rt/asio.h"
#include "tosk_daemon/server/work_budget.h"
#include "tosk_policy/capability.h"
#include "tosk_protocol/bytes.h"
#include "tosk_protocol/cmd.h"

namespace tosk_daemon::state {
class DaemonState;
}

namespace tosk_daemon::server {

using tosk_policy::capability::Capability;

// The capability and the command's wire name when a human must approve the
// command first; none otherwise. Callers that declared the client "tosk-mcp"
// are never asked: the dispatcher's own gate refuses them instead. Counts no
// use in any rate window.
rt::Task<std::optional<std::pair<Capability, std::string_view>>> needs_approval(
    std::shared_ptr<state::DaemonState> st, const caller::CallerCtx& caller,
    const tosk_protocol::cmd::Cmd& cmd);

// The notice every attached client sees when a command is held:
// "{label} wants to {capability}: {summary} — `tosk approve {token}` or
// `tosk deny {token}`".
std::string approval_notice_text(std::string_view label, Capability cap, std::string_view summary,
                                 std::string_view token);

// The general path for every command but the stream commands. Returns the
// response frame when the command ran inline or was refused; none when a task
// of its own answers through `tx` later. Waits for a place in `budget` before
// it starts such a task. A held command beyond the caps on pending prompts is
// refused with "policy_rate_limited". `approval_wait` is the limit of a held
// command.
rt::Task<std::optional<tosk_protocol::Bytes>> dispatch_general(
    std::shared_ptr<state::DaemonState> st, caller::CallerCtx caller, std::string id,
    tosk_protocol::cmd::Cmd cmd, ipc::FrameSender tx, std::shared_ptr<WorkBudget> budget,
    std::chrono::steady_clock::duration approval_wait);

}  // namespace tosk_daemon::server
