// Self-update: the background check that stages a verified new executable
// beside the running one, the record of its outcomes, and applying a staged
// executable. Every operation blocks (network, files, a trial run of up to
// `trial_limit`): run them on a blocking pool. The health record is the only
// shared state and is safe to use from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tosk_config/env.h"
#include "tosk_platform/update/files.h"
#include "tosk_protocol/error.h"

namespace tosk_platform::auto_update {

namespace fs = std::filesystem;
using tosk_config::Env;
using tosk_protocol::Result;
using tosk_protocol::Status;
using update::Seconds;

struct UpdateHealth {
  std::optional<std::uint64_t> last_ok_ts;
  std::optional<std::string> last_error;
  std::uint32_t consecutive_failures = 0;
  friend bool operator==(const UpdateHealth&, const UpdateHealth&) = default;
};

// Limits of one check; the defaults are the product's.
struct CheckLimits {
  Seconds trial = update::default_trial_limit;
  Seconds download_idle = update::default_download_idle;
};

using CheckResult = Result<std::optional<std::string>>;

// Records one check's outcome in the process-wide record.
void record_health(const CheckResult& result);
// A copy of the record (the defaults when nothing was recorded).
UpdateHealth health();

// True when the version file holds `latest` (trimmed) and the staged file
// exists.
bool already_staged(const fs::path& version_file, std::string_view latest, const fs::path& staging);

// Downloads, digest-checks, makes executable and trial-runs the platform's
// executable in a private file beside `staging`, then writes the version
// file and renames the checked file to `staging`. Nothing unchecked is ever
// at `staging`; on failure the download is removed.
Status stage_binary(std::string_view platform_id, const fs::path& staging, std::string_view digest,
                    const fs::path& version_file, std::string_view version, const Env& env = Env::process(),
                    CheckLimits limits = {});

// The whole check for the running executable: the staged version (new or
// earlier) or none. Never fails: failures are logged and recorded. Off when
// TOSK_NO_SELF_UPDATE is set (to anything).
std::optional<std::string> check_and_stage(std::optional<std::string> relay_url, const Env& env = Env::process(),
                                           CheckLimits limits = {});
// The same for the executable at `exe`.
std::optional<std::string> check_and_stage_at(const Result<fs::path>& exe, std::optional<std::string> relay_url,
                                              const Env& env = Env::process(), CheckLimits limits = {});

// Moves a staged executable that passes its trial run into the running
// executable's place (keeping `<exe>.old`); its version, or none. Never
// fails: problems are logged and leave the executable runnable.
std::optional<std::string> try_apply_staged(Seconds trial_limit = update::default_trial_limit);
std::optional<std::string> apply_staged_at(const fs::path& exe, Seconds trial_limit = update::default_trial_limit);

}  // namespace tosk_platform::auto_update
