// The options of `tosk update`, handed from the command line to the update
// procedure. A value; thread-safe.
#pragma once

#include <optional>
#include <string>

namespace tosk_cli::lifecycle::update {

struct UpdateArgs {
  // Only report the installed and the latest published version.
  bool check = false;
  // Install the latest even when it is not newer.
  bool force = false;
  // Restore the previous executable; the other options are then unused.
  bool rollback = false;
  // Skip refreshing the agent-host skill files after installing.
  bool no_plugins = false;
  // The relay whose web address serves the release manifest; empty means
  // the configured relay.
  std::optional<std::string> server;

  bool operator==(const UpdateArgs&) const = default;
};

}  // namespace tosk_cli::lifecycle::update
