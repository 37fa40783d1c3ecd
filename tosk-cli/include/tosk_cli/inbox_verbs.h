// `tosk wait` and `tosk inbox`: the daemon's durable inbox read from the
// command line. `wait` holds one `recv` open for its budget, re-attaching
// up to three times in all when the daemon restarts meanwhile, and tells
// the shell through exit code 4 that nothing came; with `--ack` it marks
// read what it printed, once printed. `inbox` lists, then marks read only
// what it showed. Blocking; thread-compatible.
#pragma once

#include <chrono>
#include <string>

#include "tosk_cli/command/grammar.h"
#include "tosk_cli/command/plan.h"
#include "tosk_cli/ctx.h"
#include "tosk_cli/report/report.h"
#include "tosk_protocol/cmd.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/records_inbox.h"
#include "tosk_protocol/response.h"

namespace tosk_cli::net {

// The `recv` command of a wait plan; the cursor is always the consumer's.
// It never asks the daemon to acknowledge: `wait` does that once it printed.
tosk_protocol::cmd::Cmd recv_command(const command::plan::WaitPlan& plan);

// "[{seq}] {convo} {from}: {text}", the texts escaped for the terminal.
std::string wait_line(const tosk_protocol::InboxMessage& message);

// One attempt: connect (starting the daemon) and `recv` under `budget`.
tosk_protocol::Result<tosk_protocol::CmdResponse> wait_response(tosk_protocol::cmd::Cmd recv,
                                                                std::chrono::milliseconds budget);

// The lines, or the response itself for JSON and binary. Nothing received
// ends the process with exit code 4 (after printing the response in JSON or
// binary form).
tosk_protocol::Result<report::Report> present_wait(ctx::Format format, const tosk_protocol::CmdResponse& response);

tosk_protocol::Result<report::Report> wait(const command::grammar::Commands& command, ctx::Format format);

tosk_protocol::Result<report::Report> inbox(const command::grammar::Commands& command, ctx::Format format);

}  // namespace tosk_cli::net
