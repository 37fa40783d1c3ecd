// `tosk uninstall`: removes the user-level executable and this program's own
// files in the home folder. Files it did not write stay, and so does the
// folder holding them. Blocks on the file system.
#pragma once

#include "tosk_cli/report/report.h"
#include "tosk_config/env.h"
#include "tosk_protocol/error.h"

namespace tosk_cli::lifecycle::uninstall {

// Refuses, removing nothing, when HOME is unset or empty, or when the home
// folder would be "/", HOME itself or its parent. Links are removed, never
// followed. The first removal failure is returned. Refuses too, removing
// nothing, while a daemon holds the home folder; no daemon can start on it
// until the removal ends. Says what it removed: the home folder when it
// went whole, else each of its entries that went, then why the folder stays.
tosk_protocol::Result<report::Report> run(const tosk_config::Env& env = tosk_config::Env::process());

}  // namespace tosk_cli::lifecycle::uninstall
