// `tosk hosts`: which agent hosts the skill sync writes to. Lists the five
// hosts with their state, or edits the settings' `disabled_hosts` (names
// stored in lower case, compared ignoring ASCII case). Writes no host file.
// Blocks on the settings file.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "tosk_cli/command/grammar.h"
#include "tosk_cli/report/report.h"
#include "tosk_config/env.h"
#include "tosk_protocol/error.h"

namespace tosk_cli::lifecycle::hosts {

// Fails at the first name that is no host: "unknown host \"…\" — known
// hosts: hermes, claude, cursor, codex, opencode".
tosk_protocol::Status validate_names(std::span<const std::string> names);

// A lines report; an unknown name loads and saves nothing.
tosk_protocol::Result<report::Report> run(const std::optional<command::grammar::HostsCommand>& command,
                                          const tosk_config::Env& env = tosk_config::Env::process());

}  // namespace tosk_cli::lifecycle::hosts
