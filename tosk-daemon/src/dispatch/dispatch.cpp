/*
 * Turns a decoded command into a response frame. dispatch calls run_command, which first puts the
 * command through consent_gate and then hands it to the handler chosen by its variant alternative.
 * consent_gate reads the current focus conversation, maps the command to a capability under that
 * focus, and asks the policy for a decision at the current time. A refusal, or a decision that
 * needs a human's confirmation, ends the command with an error, which dispatch turns into an error
 * frame under the same request id.
 */
#include "tosk_daemon/dispatch/dispatch.h"

#include <fmt/format.h>
#include <variant>

#include "tosk_daemon/handlers/board.h"
#include "tosk_daemon/handlers/contacts.h"
#include "tosk_daemon/handlers/files.h"
#include "tosk_daemon/handlers/inbox.h"
#include "tosk_daemon/handlers/lobby.h"
#include "tosk_daemon/handlers/rooms.h"
#include "tosk_daemon/handlers/send.h"
#include "tosk_daemon/handlers/session.h"
#include "tosk_daemon/handlers/settings.h"
#include "tosk_daemon/ipc/response_frames.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_policy/command.h"
#include "tosk_protocol/time.h"

namespace tosk_daemon::dispatch {

using tosk_protocol::Convo;
using tosk_protocol::cmd::Cmd;

// Focus is read again for every gated command, so the capability reflects the focus at that
// moment.
rt::Task<std::optional<Convo>> focus_convo(std::shared_ptr<state::DaemonState> st) {
  co_return state::focus::convo_of(co_await st->focus.get());
}

rt::Task<std::optional<cmd::CmdErr>> consent_gate(std::shared_ptr<state::DaemonState> st,
                                                  const caller::CallerCtx& caller, const Cmd& c) {
  const auto focus = co_await focus_convo(st);
  const auto cap = tosk_policy::command::capability_of(c, focus);
  const auto decision = st->policy.check(caller, cap, tosk_protocol::now_ms());
  // Whatever refusal reports is returned as it is; only a decision it lets through reaches the
  // Confirm check below.
  if (auto refused = st->policy.refusal(caller, decision)) co_return refused;
  if (const auto* confirm = std::get_if<tosk_policy::decide::Confirm>(&decision)) {
    // Only callers nothing waits for reach this (the MCP server, the
    // cockpit's bridge): there is no prompt to send anyone to.
    co_return cmd::CmdErr("policy_confirm_required",
                          fmt::format("{} needs a human's approval, and no prompt can be raised for this caller",
                                      confirm->capability));
  }
  co_return std::nullopt;
}

rt::Task<Outcome> run_command(std::shared_ptr<state::DaemonState> st, caller::CallerCtx caller, Cmd c) {
  // The gate runs before any handler, so a refused command never reaches one.
  if (auto refused = co_await consent_gate(st, caller, c)) co_return std::unexpected(std::move(*refused));
  // One handler per command; a command without one does not compile.
  co_return co_await std::visit(
      [&st](auto& command) { return handlers::handle(st, std::move(command)); }, c.value);
}

rt::Task<tosk_protocol::Bytes> dispatch(std::shared_ptr<state::DaemonState> st, std::string id,
                                        caller::CallerCtx caller, Cmd c) {
  auto outcome = co_await run_command(std::move(st), std::move(caller), std::move(c));
  // Both frames carry the caller's request id, so the caller can match the reply to its request.
  if (outcome) co_return ipc::make_ok_response(id, *outcome);
  co_return ipc::make_error_response(id, std::move(outcome.error()));
}

}  // namespace tosk_daemon::dispatch
