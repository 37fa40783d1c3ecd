// The common road of a daemon verb: the plan turns the parsed verb into one
// `Cmd`, which makes one round trip over a fresh connection (starting the
// daemon when none answers). A refused plan reaches no daemon and starts
// none. Blocking; prints nothing. Thread-compatible.
#pragma once

#include <optional>
#include <string>

#include "tosk_cli/command/grammar.h"
#include "tosk_cli/ctx.h"
#include "tosk_cli/report/report.h"
#include "tosk_cli/view/view.h"
#include "tosk_protocol/cmd.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/response.h"

namespace tosk_cli::command::exec {

// `current_lobby` matters only to `tosk lobby say`. A plan refusal fails
// with exactly its text; the round trip's errors come back unchanged.
tosk_protocol::Result<tosk_protocol::CmdResponse> exec(const grammar::Commands& command,
                                                       const std::optional<std::string>& current_lobby);

// `one_shot` of an already planned command.
tosk_protocol::Result<tosk_protocol::CmdResponse> run_ipc(tosk_protocol::cmd::Cmd cmd);

// `exec`, then, whatever the response, the one line `ack` in `format`:
// human lines, {"lines":[ack]}, or a list of one text in the binary form.
tosk_protocol::Result<report::Report> exec_ack(const grammar::Commands& command,
                                               const std::optional<std::string>& current_lobby, ctx::Format format,
                                               std::string ack);

// `exec` with no lobby, then the reply in `format` through `builder`.
tosk_protocol::Result<report::Report> exec_report(const grammar::Commands& command, ctx::Format format,
                                                  const view::Builder& builder);

}  // namespace tosk_cli::command::exec
