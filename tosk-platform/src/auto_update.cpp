/*
 * Checks the relay's release manifest, then downloads and vets a newer build beside the executable
 * as `.staging`, with its version in `.staging-version`; a later apply swaps it in.
 * `check_and_stage_at` runs `run_check`, logs the outcome and feeds `record_health`, whose
 * process-wide cell `health` reads back. `stage_binary` renames a download into `.staging` only
 * after its digest check and trial run pass, and `apply_staged_at` runs the trial again before the
 * swap. Staging and applying share one mutex, so neither sees the other half done.
 */
#include "tosk_platform/auto_update.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "tosk_platform/hex.h"
#include "tosk_platform/update/source.h"
#include "tosk_protocol/log.h"
#include "tosk_protocol/time.h"
#include "tosk_protocol/version.h"

namespace tosk_platform::auto_update {

namespace log = tosk_protocol::log;
using tosk_protocol::Error;
namespace paths = update::paths;

namespace {

// Process-wide health of the update checks; empty until the first `record_health`, so `health`
// returns defaults before then.
struct HealthCell {
  std::mutex mu;
  std::optional<UpdateHealth> value;
};

HealthCell& health_cell() {
  static HealthCell cell;
  return cell;
}

// The whole file as bytes, or none when it cannot be opened or a read error occurs; an empty file
// gives an empty string.
std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// A lock on a download for as long as its check runs: the daemon's start-up
// clean-up removes the downloads nobody holds, which is what a stop or a
// crash mid-download leaves. Read-only, so the candidate can still be run.
class DownloadClaim {
 public:
  // The lock does not wait and lasts until the destructor closes the descriptor; O_NOFOLLOW
  // refuses a symlink.
  explicit DownloadClaim(const fs::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {
    if (fd_ >= 0) (void)::flock(fd_, LOCK_EX | LOCK_NB);
  }
  DownloadClaim(const DownloadClaim&) = delete;
  DownloadClaim& operator=(const DownloadClaim&) = delete;
  ~DownloadClaim() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

const std::string& outermost(const Error& e) { return e.chain().back(); }

// Staging replaces `.staging` in two steps (remove, then rename), and the
// daemon's periodic check, a refused relay's check and a re-exec's apply can
// run at once on the blocking pool: an apply between the two steps found
// nothing and restarted into the old build. One of them at a time.
std::mutex& staging_mu() {
  static std::mutex mu;
  return mu;
}

CheckResult run_check(const Result<fs::path>& exe_found, const std::optional<std::string>& relay_url,
                      const Env& env, CheckLimits limits) {
  // A newer build is looked for before the executable is examined, so when nothing is newer, a
  // failure to locate it is not an error and the result is empty.
  const std::string origin = update::relay_url::resolve(relay_url, env);
  auto m = update::manifest::fetch(origin, env);
  if (!m) return std::unexpected(std::move(m.error()));
  if (!update::version::is_upgrade_available(tosk_protocol::version, m->latest)) return std::optional<std::string>();
  auto platform = update::platform::detect();
  if (!platform) return std::unexpected(std::move(platform.error()));
  auto digest = m->blake3.find(*platform);
  if (digest == m->blake3.end()) {
    return tosk_protocol::fail("no_asset", fmt::format("no blake3 entry for platform `{}`", *platform));
  }
  if (!exe_found) return std::unexpected(Error(exe_found.error()).context("locate current binary"));
  const fs::path& exe = *exe_found;
  if (auto ok = paths::refuse_if_system_install(exe); !ok) return std::unexpected(std::move(ok.error()));
  const fs::path staging = paths::sibling(exe, ".staging");
  const fs::path version_file = paths::sibling(exe, ".staging-version");
  // The lock is taken only after the manifest request, so the network wait does not hold up an
  // apply; the download itself runs under it.
  std::lock_guard lock(staging_mu());
  // A `.staging` whose version file already names this release is kept, and the result still
  // reports that version.
  if (!already_staged(version_file, m->latest, staging)) {
    auto staged = stage_binary(*platform, staging, digest->second, version_file, m->latest, env, limits);
    if (!staged) return std::unexpected(std::move(staged.error()));
  }
  return std::optional<std::string>(m->latest);
}

}  // namespace

void record_health(const CheckResult& result) {
  auto& cell = health_cell();
  std::lock_guard lock(cell.mu);
  if (!cell.value) cell.value.emplace();
  UpdateHealth& h = *cell.value;
  if (!result) {
    h.last_error = result.error().message();
    if (h.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) ++h.consecutive_failures;
    return;
  }
  h.last_ok_ts = tosk_protocol::now_secs();
  h.last_error.reset();
  h.consecutive_failures = 0;
}

UpdateHealth health() {
  auto& cell = health_cell();
  std::lock_guard lock(cell.mu);
  return cell.value.value_or(UpdateHealth{});
}

// True only when the version file, trimmed, equals `latest` exactly (a trailing newline still
// matches) and `.staging` exists; stat follows links.
bool already_staged(const fs::path& version_file, std::string_view latest, const fs::path& staging) {
  auto text = read_text(version_file);
  if (!text || hex::trim_space(*text) != latest) return false;
  struct stat st {};
  return ::stat(staging.c_str(), &st) == 0;
}

Status stage_binary(std::string_view platform_id, const fs::path& staging, std::string_view digest,
                    const fs::path& version_file, std::string_view version, const Env& env, CheckLimits limits) {
  // A private name of our own: nobody else sees the file until it is checked.
  std::string base = staging.string();
  // Example: "/home/u/bin/tosk.staging" becomes "/home/u/bin/tosk.download-XXXXXX"; mkostemp
  // replaces the six X's with a unique suffix and creates the file with owner-only access.
  if (base.ends_with(".staging")) base.resize(base.size() - 8);
  std::string download = base + ".download-XXXXXX";
  const int fd = ::mkostemp(download.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(Error("io", std::strerror(errno)).context(fmt::format("create {}", download)));
  }
  const fs::path dl(download);
  // Held until return, so start-up clean-up leaves this download alone while it is checked; the
  // write descriptor is closed as soon as the transfer ends.
  const DownloadClaim claim(dl);
  auto fetched = update::download::stream_to(platform_id, fd, dl, env, limits.download_idle);
  ::close(fd);
  // Every failure from here on removes the download, so no half-checked file stays behind.
  auto fail = [&](Error e) -> Status {
    remove_quietly(dl);
    return std::unexpected(std::move(e));
  };
  if (!fetched) return fail(std::move(fetched.error()));
  if (auto ok = update::verify::blake3(dl, digest); !ok) return fail(std::move(ok.error()));
  if (auto ok = update::fsops::make_executable(dl); !ok) return fail(std::move(ok.error()));
  if (auto ok = update::verify::executes(dl, limits.trial); !ok) return fail(std::move(ok.error()));
  // The version goes down first, so whoever sees `.staging` sees its version.
  remove_quietly(staging);
  if (auto ok = update::fsops::write_atomic(version_file, version); !ok) return fail(std::move(ok.error()));
  if (::rename(dl.c_str(), staging.c_str()) != 0) {
    return fail(Error("io", std::strerror(errno))
                    .context(fmt::format("rename {} \xE2\x86\x92 {}", dl.string(), staging.string())));
  }
  return {};
}

std::optional<std::string> check_and_stage_at(const Result<fs::path>& exe, std::optional<std::string> relay_url,
                                              const Env& env, CheckLimits limits) {
  if (env.raw("TOSK_NO_SELF_UPDATE")) {
    log::info("self-update disabled via TOSK_NO_SELF_UPDATE");
    return std::nullopt;
  }
  CheckResult result = run_check(exe, relay_url, env, limits);
  if (!result) {
    // Only the last chain entry is logged; `record_health` keeps `message()` instead.
    log::warn("auto-update check failed", {{"error", outermost(result.error())}});
  } else if (*result) {
    log::info("staged update for next restart", {{"version", **result}});
  }
  record_health(result);
  // Empty both on failure and when nothing newer exists; otherwise the version now staged.
  return result ? *result : std::nullopt;
}

std::optional<std::string> check_and_stage(std::optional<std::string> relay_url, const Env& env, CheckLimits limits) {
  if (env.raw("TOSK_NO_SELF_UPDATE")) {
    log::info("self-update disabled via TOSK_NO_SELF_UPDATE");
    return std::nullopt;
  }
  return check_and_stage_at(paths::current_canonical_exe(), std::move(relay_url), env, limits);
}

std::optional<std::string> try_apply_staged(Seconds trial_limit) {
  auto exe = paths::current_canonical_exe();
  if (!exe) return std::nullopt;
  return apply_staged_at(*exe, trial_limit);
}

std::optional<std::string> apply_staged_at(const fs::path& exe, Seconds trial_limit) {
  const fs::path staged = paths::sibling(exe, ".staging");
  const fs::path version_file = paths::sibling(exe, ".staging-version");
  std::lock_guard lock(staging_mu());
  struct stat st {};
  // lstat, so a `.staging` symlink counts as present; no staged file means there is nothing to do.
  if (::lstat(staged.c_str(), &st) != 0) return std::nullopt;
  // A build that does not run here is removed by the trial itself, and its version file goes with
  // it.
  if (auto ok = update::verify::executes(staged, trial_limit); !ok) {
    log::warn("staged update does not run on this host; discarding it", {{"error", outermost(ok.error())}});
    remove_quietly(version_file);
    return std::nullopt;
  }
  log::info("staged update found, applying", {{"path", staged.string()}});
  if (auto ok = update::fsops::swap(exe, staged); !ok) {
    // The failed step is read from the last context: a rename of the staged file means promotion
    // failed, and anything else means moving the current file aside failed.
    const bool promoting = outermost(ok.error()).starts_with(fmt::format("rename {} ", staged.string()));
    log::warn(promoting ? "failed to promote staging to current; rolling back"
                        : "failed to rename current binary to .old",
              {{"error", ok.error().innermost()}});
    return std::nullopt;
  }
  log::info("staged update applied successfully");
  auto text = read_text(version_file);
  remove_quietly(version_file);
  // The swap has already happened here; an unreadable version file only leaves the version
  // unreported.
  if (!text) return std::nullopt;
  return std::string(hex::trim_space(*text));
}

}  // namespace tosk_platform::auto_update
