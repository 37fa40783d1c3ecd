// The executable's update files and the operations on them: the canonical
// executable path and its siblings, the refusal to touch an install the user
// does not manage, the capped download, the digest check, the trial run, and
// the swap. Every operation blocks; none keeps state except the executable
// path, read once per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tosk_config/env.h"
#include "tosk_protocol/error.h"

namespace tosk_platform::update {

namespace fs = std::filesystem;
using tosk_config::Env;
using tosk_protocol::Result;
using tosk_protocol::Status;
using Seconds = std::chrono::seconds;

inline constexpr std::uint64_t download_cap = 67108864;
inline constexpr Seconds default_trial_limit{10};
inline constexpr Seconds default_download_idle{60};

namespace paths {
// Strips every trailing ".old" from the file name: a process whose file a
// swap moved aside still names the canonical executable.
fs::path canonical_exe(const fs::path& p);
// The running executable through `canonical_exe`. Read from the kernel once
// per process: after a swap it reports the replaced file as deleted.
Result<fs::path> current_canonical_exe();
// Same folder, the file name with `suffix` appended ("tosk" if none).
fs::path sibling(const fs::path& exe, std::string_view suffix);
// "`curl -sSf https://…/install | sh`".
std::string installer_command();
// Fails with a text for the user when the executable belongs to a package
// manager (apk, dpkg), lies under a system prefix, or is owned by another
// user. `env` supplies PATH for the package tools.
Status refuse_if_system_install(const fs::path& exe);
}  // namespace paths

namespace download {
// "{base}/tosk-{asset}"; the base is TOSK_RELEASE_BASE when set and not
// blank, else the built-in release site.
Result<std::string> asset_url(std::string_view platform_id, const Env& env = Env::process());
// Downloads the platform's executable into the open descriptor `fd` of the
// file `dest`. A body of the cap or more, or an empty one, removes `dest`.
Status stream_to(std::string_view platform_id, int fd, const fs::path& dest, const Env& env = Env::process(),
                 Seconds idle_limit = default_download_idle);
}  // namespace download

namespace verify {
// The file's BLAKE3 against the expected hex (either case); a mismatch
// removes the file.
Status blake3(const fs::path& file, std::string_view expected_hex);
// Runs `candidate --version` (null device on 0-2, its own process group)
// and fails unless it exits 0 within `limit`; a failure removes the file.
Status executes(const fs::path& candidate, Seconds limit = default_trial_limit);
}  // namespace verify

namespace fsops {
Status make_executable(const fs::path& p);
// Puts `fresh` in place of `current`, keeping the replaced file as
// `<current>.old`. The executable's name never goes missing: `.old` is made a
// hard link first, then `fresh` is renamed over `current`. Where hard links
// fail, two renames, rolled back when the second fails.
Status swap(const fs::path& current, const fs::path& fresh);
// Writes `text` to `path` through a temporary and a rename.
Status write_atomic(const fs::path& path, std::string_view text);
}  // namespace fsops

}  // namespace tosk_platform::update
