/*
 * Runs a parsed command as a single daemon request. plan::plan turns the grammar command into
 * either a protocol Cmd or something else. A Cmd goes through a one-shot IPC round trip. exec_ack
 * and exec_report then turn the response into a Report: a fixed acknowledgement line, or a view
 * that a Builder makes from the response.
 */
#include "tosk_cli/command/exec.h"

#include "tosk_cli/command/plan.h"
#include "tosk_cli/ipc/round_trip.h"
#include "tosk_cli/view/view.h"

namespace tosk_cli::command::exec {

tosk_protocol::Result<tosk_protocol::CmdResponse> run_ipc(tosk_protocol::cmd::Cmd cmd) {
  return ipc::spawn::one_shot(std::move(cmd));
}

tosk_protocol::Result<tosk_protocol::CmdResponse> exec(const grammar::Commands& command,
                                                       const std::optional<std::string>& current_lobby) {
  auto planned = plan::plan(command, current_lobby);
  // Planning failures are converted by plan_err before any request is sent.
  if (!planned) return std::unexpected(plan_err(std::move(planned.error())));
  // Null when the plan holds anything other than one Cmd.
  auto* cmd = std::get_if<tosk_protocol::cmd::Cmd>(&*planned);
  // `tosk wait` plans a loop of requests, which its own routine runs.
  if (cmd == nullptr) return tosk_protocol::fail("internal", "`tosk wait` is not a single daemon request");
  return run_ipc(std::move(*cmd));
}

tosk_protocol::Result<report::Report> exec_ack(const grammar::Commands& command,
                                               const std::optional<std::string>& current_lobby, ctx::Format format,
                                               std::string ack) {
  // The response is used only to detect failure; on success the caller's ack line is what gets
  // reported.
  auto response = exec(command, current_lobby);
  if (!response) return std::unexpected(std::move(response.error()));
  return view::into_report(format, view::LinesView({std::move(ack)}));
}

tosk_protocol::Result<report::Report> exec_report(const grammar::Commands& command, ctx::Format format,
                                                  const view::Builder& builder) {
  // Passes no current lobby, so a command that needs one must name its target itself for planning
  // to succeed.
  auto response = exec(command, std::nullopt);
  if (!response) return std::unexpected(std::move(response.error()));
  return view::report_value(format, *response, builder);
}

}  // namespace tosk_cli::command::exec
