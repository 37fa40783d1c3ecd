/*
 * Routes an IPC command either straight to dispatch or to a detached task, and holds commands that
 * the policy marks Confirm for a human. A held command reserves an approval slot in the
 * WorkBudget, opens a prompt, publishes a notice with approve and deny instructions, and is
 * answered later from `run_approval`. A recv with a nonzero wait passes the consent gate, reserves
 * a waiting_recv slot, and is answered from `run_detached_request`. Each detached task releases
 * its slot after sending, and returning nullopt tells the caller that the answer comes later.
 */
#include "tosk_daemon/server/request_dispatch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <exception>
#include <optional>

#include "tosk_daemon/dispatch/dispatch.h"
#include "tosk_daemon/ipc/response_frames.h"
#include "tosk_daemon/policy/summary.h"
#include "tosk_daemon/server/approval_wait.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_policy/command.h"
#include "tosk_protocol/log.h"
#include "tosk_protocol/time.h"

namespace tosk_daemon::server {

namespace asio = boost::asio;
using tosk_protocol::Bytes;
using tosk_protocol::cmd::Cmd;

namespace {

// The name the MCP server declares; its callers are never held for a human.
constexpr std::string_view mcp_client = "tosk-mcp";

// A `recv` that waits for messages, past the gate: answered later, so the
// connection keeps serving meanwhile.
rt::Task<void> run_detached_request(std::shared_ptr<state::DaemonState> st, std::string id, Cmd c,
                                    ipc::FrameSender tx, std::shared_ptr<WorkBudget> budget) {
  // The gate already counted this use.
  const std::string name(c.name());
  // An empty frame after the try means dispatch threw, and the failure text then becomes an
  // internal error response.
  std::optional<Bytes> frame;
  std::string failure;
  try {
    frame = co_await dispatch::dispatch(std::move(st), id, caller::CallerCtx::trusted(), std::move(c));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!frame) {
    tosk_protocol::log::error("ipc request failed", {{"cmd", name}, {"error", failure}});
    frame = ipc::make_error_response(id, "internal", fmt::format("{} failed: {}", name, failure));
  }
  (void)co_await tx.send(std::move(*frame));  // the client may have gone
  // The slot is released only after the send, so the budget covers the whole wait.
  budget->release(WorkBudget::Kind::waiting_recv);
}

rt::Task<void> run_approval(std::shared_ptr<state::DaemonState> st, std::string id, Cmd c,
                            ipc::FrameSender tx, std::string token, Capability cap,
                            std::chrono::steady_clock::duration limit, std::shared_ptr<WorkBudget> budget) {
  Bytes frame;
  // Every outcome produces a response frame; on a timeout the prompt has already been withdrawn.
  switch (co_await wait_for_decision(*st->approvals, token, limit)) {
    case ApprovalOutcome::approved:
      // A human vouched for it: the gate lets it through without counting.
      frame = co_await dispatch::dispatch(st, id, caller::CallerCtx::trusted(), std::move(c));
      break;
    case ApprovalOutcome::denied:
      frame = ipc::make_error_response(id, "policy_confirm_denied", fmt::format("{} was denied", cap));
      break;
    case ApprovalOutcome::timed_out:
      frame = ipc::make_error_response(id, "policy_confirm_timeout",
                                       fmt::format("{} was not approved in time", cap));
      break;
  }
  (void)co_await tx.send(std::move(frame));
  budget->release(WorkBudget::Kind::approval);
}

void spawn_task(rt::Executor ex, rt::Task<void> task) {
  // A task that throws is only logged, without the exception's details.
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (e) tosk_protocol::log::error("request task failed", {{"fault", "invariant"}});
  });
}

}  // namespace

rt::Task<std::optional<std::pair<Capability, std::string_view>>> needs_approval(
    std::shared_ptr<state::DaemonState> st, const caller::CallerCtx& caller, const Cmd& c) {
  // Commands from the MCP client skip the policy check here and are never held.
  if (caller.client && *caller.client == mcp_client) co_return std::nullopt;
  const auto focus = co_await dispatch::focus_convo(st);
  const auto cap = tosk_policy::command::capability_of(c, focus);
  // Only a Confirm decision holds the command; any other decision returns nullopt and goes on to
  // dispatch.
  const auto decision = st->policy.peek(caller, cap, tosk_protocol::now_ms());
  if (!std::holds_alternative<tosk_policy::decide::Confirm>(decision)) co_return std::nullopt;
  co_return std::pair{cap, c.name()};
}

std::string approval_notice_text(std::string_view label, Capability cap, std::string_view summary,
                                 std::string_view token) {
  // Example: for token abc, the text ends with "`tosk approve abc` or `tosk deny abc`".
  return fmt::format("{} wants to {}: {} — `tosk approve {}` or `tosk deny {}`", label, cap, summary, token,
                     token);
}

rt::Task<std::optional<Bytes>> dispatch_general(std::shared_ptr<state::DaemonState> st,
                                                caller::CallerCtx caller, std::string id, Cmd c,
                                                ipc::FrameSender tx, std::shared_ptr<WorkBudget> budget,
                                                std::chrono::steady_clock::duration approval_wait) {
  auto ex = co_await asio::this_coro::executor;
  auto held = co_await needs_approval(st, caller, c);
  if (!held) {
    const auto* recv = c.get_if<tosk_protocol::cmd::Recv>();
    // Only a recv that waits is detached; a wait_ms of 0 goes through ordinary dispatch.
    if (recv && recv->wait_ms != 0) {
      // Refused callers never cost a task.
      auto refused = co_await dispatch::consent_gate(st, caller, c);
      if (refused) co_return ipc::make_error_response(id, std::move(*refused));
      // This is awaited, so the request may wait here for budget before its task is spawned.
      co_await budget->reserve(WorkBudget::Kind::waiting_recv);
      spawn_task(ex, run_detached_request(std::move(st), std::move(id), std::move(c), std::move(tx),
                                          std::move(budget)));
      co_return std::nullopt;
    }
    // Runs with the caller as given, whereas both detached paths dispatch as trusted.
    co_return co_await dispatch::dispatch(std::move(st), std::move(id), std::move(caller), std::move(c));
  }

  const Capability cap = held->first;
  co_await budget->reserve(WorkBudget::Kind::approval);
  // The policy keys on the label as declared; humans see it escaped.
  const std::string label = policy::display_label(caller.agent_label.value_or("caller"));
  // The human sees what would run (target, path), not only the command name.
  auto prompt = st->approvals->open(label, policy::approval_summary(c), cap);
  // A full prompt queue hands the reserved slot back at once and answers with the policy's
  // rate-limit refusal carrying the approval wait in milliseconds. For example, a 2-minute wait
  // gives 120000.
  if (!prompt) {
    budget->release(WorkBudget::Kind::approval);
    // Too many prompts wait already: refused as the policy refuses a caller
    // over its rate, until the oldest are answered or time out.
    const auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(approval_wait).count());
    auto refused = st->policy.refusal(caller, tosk_policy::decide::RateLimited{cap, ms});
    co_return ipc::make_error_response(id, std::move(*refused));
  }
  st->publish_own(tosk_protocol::wire::WireEvent::System{tosk_protocol::wire::payloads::SystemNotice::info(
      "policy_prompt", approval_notice_text(prompt->agent_label, cap, prompt->summary, prompt->token))});
  // The token moves into the task, and the response is sent from there once the prompt is decided
  // or times out.
  spawn_task(ex, run_approval(std::move(st), std::move(id), std::move(c), std::move(tx),
                              std::move(prompt->token), cap, approval_wait, std::move(budget)));
  co_return std::nullopt;
}

}  // namespace tosk_daemon::server
