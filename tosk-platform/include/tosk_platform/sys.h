// Folders outside the home folder, the clock and the terminal check. Paths
// are computed afresh from the environment at every call. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "tosk_config/env.h"
#include "tosk_protocol/time.h"

namespace tosk_platform::sys {

namespace fs = std::filesystem;
using tosk_config::Env;

// $HOME when set and non-empty.
std::optional<fs::path> home_dir(const Env& env = Env::process());

// The cache folder: $TOSK_HOME/cache, else $XDG_CACHE_HOME/tosk, else
// $HOME/.cache/tosk, else none. Created (0700, with missing parents) before
// returning; a failure to create it is not reported.
std::optional<fs::path> cache_dir(const Env& env = Env::process());

// The daemon's log, "daemon.log" in the cache folder (which is created);
// none without a cache folder. A daemon whose output goes there keeps it
// under `daemon_log_max_bytes`, the older part in "daemon.log.1".
std::optional<fs::path> daemon_log_path(const Env& env = Env::process());
inline constexpr std::uint64_t daemon_log_max_bytes = std::uint64_t{4} << 20;

// Where received files go by default: $HOME/Downloads/tosk, else
// ./Downloads/tosk. Not created here.
fs::path sealed_file_dir(const Env& env = Env::process());

// Unix time; 0 when the clock is before 1970.
inline tosk_protocol::TimestampSecs now_secs() { return tosk_protocol::now_secs(); }
inline tosk_protocol::TimestampMs now_ms() { return tosk_protocol::now_ms(); }

// True when standard input is a terminal.
bool stdin_is_tty();

}  // namespace tosk_platform::sys
