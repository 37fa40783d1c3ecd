// The daemon's side of the agent-host files and the relay's quiet settings:
// task 4 (the one-shot skill sync at start-up), the sync that `prefs_set`
// starts, and the quiet-settings client the door-policy handlers call. The
// file and network work all runs on the blocking pool.
#pragma once

#include <memory>
#include <vector>

#include "tosk_daemon/rt/task_set.h"
#include "tosk_daemon/state/hooks.h"
#include "tosk_platform/plugin.h"

namespace tosk_daemon::agent_hosts {

// INFO "synced agent skill" (host, drops) per success, WARN "agent skill
// sync failed" (host, error) per failure, in list order.
void log_skill_sync_results(const std::vector<tosk_platform::plugin::SyncEntry>& results);

// Task 4: syncs every present host once and logs the outcome; a sync that
// throws logs nothing. Ends as the one-shot "agent_skill_sync".
rt::Task<rt::TaskKind> skill_sync();

// Starts a sync in the background on `ex` and returns at once.
std::shared_ptr<state::hooks::AgentHostSync> background_sync(rt::Executor ex);

// `tosk_platform::quiet` over the blocking pool; the HTTPS origin is derived
// from the relay URL the daemon dials.
std::shared_ptr<state::hooks::QuietSettingsClient> quiet_client();

}  // namespace tosk_daemon::agent_hosts
