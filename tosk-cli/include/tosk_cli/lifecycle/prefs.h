// `tosk get`: the three boolean preferences, read from the settings file
// without the daemon. Blocks on the settings file.
#pragma once

#include <optional>
#include <string>

#include "tosk_cli/ctx.h"
#include "tosk_cli/report/report.h"
#include "tosk_config/config.h"
#include "tosk_protocol/error.h"

namespace tosk_cli::lifecycle::prefs {

// No name: all three as one JSON object. A name ("-" read as "_", case
// kept): "{name} = on|off" under human, {name: bool} otherwise.
tosk_protocol::Result<report::Report> run(ctx::Format format, const std::optional<std::string>& name,
                                          const tosk_config::Env& env = tosk_config::Env::process());

}  // namespace tosk_cli::lifecycle::prefs
