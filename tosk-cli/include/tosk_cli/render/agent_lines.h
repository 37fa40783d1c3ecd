// Human lines of the hidden `tosk sync-agents`: what syncing the agent guide
// into every present agent host wrote, host by host. Paths and errors are
// escaped for the terminal.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "tosk_cli/report/report.h"
#include "tosk_platform/plugin.h"

namespace tosk_cli::agents {

// "synced {host} → {path}" per written path, "skipped {host}: {error}" per
// failed host; the single line "no agent hosts detected — nothing to sync"
// when no host was synced.
std::vector<std::string> sync_lines(std::span<const tosk_platform::plugin::SyncEntry> entries);

// Syncs the present hosts now and reports it; never fails.
report::Report sync_report(const tosk_config::Env& e = tosk_config::Env::process());

}  // namespace tosk_cli::agents
