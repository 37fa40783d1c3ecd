// Keeping a long-running daemon on the current executable: the watcher
// (a supervised task) that notices a staged update or a changed executable
// and replaces the process image with a fresh `run`; the replacement itself,
// also used by the relay link when the relay refuses this build; and the
// start-up clean-up of old copies left by earlier updates.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tosk_config/env.h"
#include "tosk_daemon/rt/task_set.h"
#include "tosk_daemon/state/transfers.h"
#include "tosk_protocol/error.h"

namespace tosk_daemon::state {
class DaemonState;
}

namespace tosk_daemon::restart {

namespace fs = std::filesystem;
using Seconds = std::chrono::seconds;

// A decimal count of seconds (digits, one leading "+"); anything else, or
// 0, gives `fallback`.
Seconds parse_period(const std::optional<std::string>& text, Seconds fallback);
// TOSK_SELF_RESTART_SECS, default 60 s.
Seconds check_interval(const tosk_config::Env& env = tosk_config::Env::process());

// Size and modification time; none when the file cannot be read.
struct FileStamp {
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime_ns;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
std::optional<FileStamp> stamp(const fs::path& p);

// The transfers that hold a restart off: every offer and every send, and an
// incoming one only when its bytes moved since the previous count. (A sender
// that never comes back must not block restarts for good; its .part and
// .meta reload after the restart.) Seeded at construction: what already
// sits still then does not count. Not thread-safe; one owner.
class TransferActivity {
 public:
  explicit TransferActivity(const state::transfers::TransferMap& map);
  std::size_t count(const state::transfers::TransferMap& map);

 private:
  using Seen = std::unordered_map<state::transfers::TransferId, std::uint64_t, state::transfers::TransferIdHash>;
  static Seen receiving(const state::transfers::TransferMap& map);
  Seen last_;
};

// True for the part of a sibling's name after the executable's name that
// marks an old copy: ".old" repeated, possibly followed by ".staging" or
// ".staging-version".
bool is_old_copy_suffix(std::string_view rest);
// Removes copies older than the latest backup beside `exe` (`<exe>.old.old`,
// `<exe>.old.staging`, …) and the downloads no running check holds locked;
// keeps `<exe>.old` for a rollback. Logs what it removes; never fails.
void cleanup_stale_siblings_at(const fs::path& exe);
void cleanup_stale_siblings();

// Applies a staged update, then replaces the process with `<exe> run`. Only
// returns the error that stopped the replacement. Descriptors above 2 are
// closed and the signal mask emptied first.
rt::Task<tosk_protocol::Status> reexec_now();

// Task 7: watches for a staged update or a changed executable.
rt::Task<rt::TaskKind> watch(std::shared_ptr<state::DaemonState> st);

// TOSK_UPDATE_CHECK_SECS, default 21600 s.
Seconds update_check_interval(const tosk_config::Env& env = tosk_config::Env::process());
// Task 3: the update check at once, then once a period (a late check skips
// the ticks it missed). Never ends.
rt::Task<void> update_checker(std::string relay_https_base);

}  // namespace tosk_daemon::restart
