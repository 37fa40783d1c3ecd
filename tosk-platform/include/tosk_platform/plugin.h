// The agent hosts (Hermes, Claude Code, Cursor, Codex, OpenCode) and the
// files this program drops into each: the agent guide everywhere, and for
// Hermes and Claude Code the event-pump files while `agent_events` is on.
//
// Every call blocks on the file system: run it on a blocking pool. No state
// is kept between calls; two syncs running at once write the same bytes.
//
// Nothing outside a host's "tosk" folder is written. Each destination keeps
// ".tosk-written", the BLAKE3 digest and name of every file written there, so
// a file the user edited is never lost: before it is replaced or removed it
// is kept under a free "<name>.bak", "<name>.bak-1", … name.
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_config/env.h"
#include "tosk_protocol/error.h"

namespace tosk_platform::plugin {

namespace fs = std::filesystem;
using tosk_config::Env;
using tosk_protocol::Result;
using tosk_protocol::Status;

// One file: its name under the destination (may hold sub-folders) and the
// bytes this release writes.
struct File {
  std::string_view name;
  const std::string_view* content;
};

// One destination folder of a host.
struct Drop {
  std::string_view dir;  // relative to HOME
  std::string_view env;  // a variable whose value replaces HOME/dir
  std::span<const File> files;        // always written
  std::span<const File> event_files;  // only while agent_events is on

  // "<$env or HOME/dir>/tosk"; "could not resolve home directory" when
  // neither is set.
  Result<fs::path> dest(const Env& e = Env::process()) const;
  // Writes `files` (and `event_files` when `agent_events`), or removes the
  // event files when it is off; returns the destination. Errors: "create
  // {folder}", "write {file}", "remove {file}".
  Result<fs::path> install(bool agent_events, const Env& e = Env::process()) const;
  // Removes the event files (one the user changed is renamed to a ".bak"
  // name instead), their emptied folders, and, for a drop that has no other
  // files, the destination when that leaves it empty.
  Status uninstall(const Env& e = Env::process()) const;
};

struct Host {
  std::string_view name;  // also the key of `disabled_hosts`
  std::string_view description;
  std::span<const Drop> drops;

  // Installed on this machine: some drop's variable is set, or its host
  // folder (the parent of HOME/dir) exists. Creates nothing.
  bool present(const Env& e = Env::process()) const;
  // The drops in order; the first failure ends it (earlier drops stay).
  Result<std::vector<fs::path>> install(bool agent_events, const Env& e = Env::process()) const;
};

// The five hosts in the order of checking, installing and reporting.
extern const std::array<Host, 5> HOSTS;

bool any_host_present(const Env& e = Env::process());

struct SyncEntry {
  std::string host;
  Result<std::vector<fs::path>> result;
};

// Installs every present host that `disabled_hosts` does not name (ASCII
// case-insensitively), with the settings' `agent_events`. One entry per
// host synced, in table order; never fails as a whole.
std::vector<SyncEntry> sync_present_hosts(const Env& e = Env::process());

}  // namespace tosk_platform::plugin
