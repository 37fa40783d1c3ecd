// Carries out one parsed command line: routes each verb to its routine and
// returns what to present. A bare `tosk` shows the dashboard. Errors are
// returned, never printed; a daemon refusal keeps its code so the exit code
// follows from it. Verbs whose routines are not built yet fail with "`tosk
// <verb>` is not available yet". Blocking; one daemon exchange at a time.
#pragma once

#include <optional>

#include "tosk_cli/command/grammar.h"
#include "tosk_cli/ctx.h"
#include "tosk_cli/local_verbs.h"
#include "tosk_cli/report/report.h"
#include "tosk_protocol/error.h"

namespace tosk_cli::dispatch {

// `roles` carries what the command line cannot link (the daemon for `run`).
tosk_protocol::Result<report::Report> dispatch(const std::optional<command::grammar::Commands>& command,
                                               ctx::Format format, const Roles& roles = {});

// "`tosk {verb}` is not available yet", code "unavailable".
tosk_protocol::Error not_available(const command::grammar::Commands& command);

}  // namespace tosk_cli::dispatch
