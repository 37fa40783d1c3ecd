// `tosk update`: replaces the running executable with the latest release in
// the foreground (manifest, download beside it, BLAKE3 check, trial run,
// swap keeping `<exe>.old`, skill refresh through the new executable, daemon
// restart), or with `--rollback` exchanges it with `<exe>.old`. Every step
// blocks; the dispatcher runs it on a thread of its own.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tosk_cli/lifecycle/update_args.h"
#include "tosk_cli/report/report.h"
#include "tosk_config/env.h"
#include "tosk_platform/update/source.h"
#include "tosk_protocol/error.h"

namespace tosk_cli::lifecycle::update {

namespace fs = std::filesystem;

// On the running executable.
tosk_protocol::Result<report::Report> run(const UpdateArgs& args,
                                          const tosk_config::Env& env = tosk_config::Env::process());
// On `exe`, as `run` does on the running executable.
tosk_protocol::Result<report::Report> perform(const UpdateArgs& args, const fs::path& exe,
                                              const tosk_config::Env& env = tosk_config::Env::process());

// This host's platform id and its expected hash from the manifest.
tosk_protocol::Result<std::pair<std::string, std::string>> resolve_platform_and_hash(
    const tosk_platform::update::manifest::Manifest& manifest);

// `<exe>.new` is unlinked before the download and whenever a check fails,
// so no unverified file stays beside the executable.
tosk_protocol::Status download_verify_install(const std::string& platform, const std::string& hash,
                                              const fs::path& exe, const std::string& latest,
                                              std::vector<std::string>& lines,
                                              const tosk_config::Env& env = tosk_config::Env::process());

namespace install {
// `<exe> shutdown` (waited for), a pause, then `<exe> status` (not waited
// for) so that its automatic start brings the daemon up on `exe`.
void restart_daemon(const fs::path& exe);
tosk_protocol::Status refresh_skills_via_new_binary(const fs::path& exe);
// Exchanges `exe` and `<exe>.old` in one step where the file system allows,
// so the executable's name is never missing.
tosk_protocol::Result<report::Report> rollback(const fs::path& exe);
}  // namespace install

}  // namespace tosk_cli::lifecycle::update
