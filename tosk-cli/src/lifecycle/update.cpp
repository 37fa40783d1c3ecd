/*
 * Updates the running binary in place and can roll it back. run finds the canonical path of the
 * current executable and hands it to perform. perform fetches the relay's manifest and compares
 * versions. It picks the blake3 hash for this platform and downloads to a ".new" sibling of the
 * binary. The download is then checked by hash, made executable and test-run, and only then
 * swapped in. Afterwards the new binary refreshes agent skills and the daemon is restarted.
 * Rollback exchanges the binary with its ".old" sibling, through a ".rollback-pending" name when
 * the filesystem cannot swap atomically.
 */
#include "tosk_cli/lifecycle/update.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "tosk_platform/hex.h"
#include "tosk_platform/plugin.h"
#include "tosk_platform/update/files.h"
#include "tosk_protocol/version.h"

// Declared so that posix_spawn can hand children the current process environment.
extern char** environ;

namespace tosk_cli::lifecycle::update {

namespace {

namespace up = tosk_platform::update;
using tosk_protocol::Result;
using tosk_protocol::Status;

tosk_protocol::Error errno_error(int err) { return tosk_protocol::Error("io", std::strerror(err)); }

// Starts `exe verb`; the process id.
Result<pid_t> start(const fs::path& exe, const char* verb) {
  // posix_spawn wants mutable char pointers, so the arguments are held in local strings that
  // outlive the call: argv is {exe path, verb}.
  std::string arg0 = exe.string();
  std::string arg1 = verb;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn reports failure through its return value rather than errno, so that value goes
  // straight into the error.
  if (const int err = ::posix_spawn(&pid, arg0.c_str(), nullptr, nullptr, argv, environ); err != 0)
    return std::unexpected(errno_error(err));
  return pid;
}

Result<int> wait_for(pid_t pid) {
  int status = 0;
  // Retried when a signal interrupts the wait; the raw wait status is returned for the W* macros
  // to decode.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return std::unexpected(errno_error(errno));
  return status;
}

// The exit code, or the signal that ended the process.
std::string status_text(int status) {
  // For example, an exit with code 3 gives "3" and a kill by signal 9 gives "signal: 9"; anything
  // else shows the raw status.
  if (WIFEXITED(status)) return std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("status {}", status);
}

}  // namespace

Result<std::pair<std::string, std::string>> resolve_platform_and_hash(const up::manifest::Manifest& manifest) {
  auto platform = up::platform::detect();
  if (!platform) return std::unexpected(std::move(platform.error()));
  // The manifest maps platform names to hashes; a platform missing from it fails with no_platform
  // rather than falling back to another.
  const auto it = manifest.blake3.find(*platform);
  if (it == manifest.blake3.end())
    return tosk_protocol::fail("no_platform", fmt::format("no blake3 entry for platform `{}` in /version manifest", *platform));
  return std::pair{*platform, it->second};
}

Status download_verify_install(const std::string& platform, const std::string& hash, const fs::path& exe,
                               const std::string& latest, std::vector<std::string>& lines,
                               const tosk_config::Env& env) {
  const fs::path candidate = up::paths::sibling(exe, ".new");
  // A stale candidate (or a link planted there) goes first; unlink never
  // follows a link.
  ::unlink(candidate.c_str());
  auto url = up::download::asset_url(platform, env);
  if (!url) return std::unexpected(std::move(url.error()));
  lines.push_back("downloading " + *url);
  // O_EXCL with O_NOFOLLOW makes creation fail if anything reappeared at the name after the
  // unlink, so the download never writes through a link; mode 0600 holds until make_executable.
  const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_error(errno).context("create " + candidate.string()));
  // stream_to gets both the descriptor and the path; the descriptor is closed whether or not the
  // download succeeded.
  auto got = up::download::stream_to(platform, fd, candidate, env);
  ::close(fd);
  // Every failure up to the swap unlinks the candidate, so no partial or unverified file is left
  // beside the binary.
  if (!got) {
    ::unlink(candidate.c_str());
    return std::unexpected(std::move(got.error()));
  }
  lines.emplace_back("verifying blake3\xE2\x80\xA6");
  if (auto ok = up::verify::blake3(candidate, hash); !ok) {
    ::unlink(candidate.c_str());
    return std::unexpected(std::move(ok.error()));
  }
  // Only the first 12 characters of the verified hash are shown.
  lines.push_back("blake3 ok: " + tosk_platform::hex::truncate(hash, 12));
  if (auto ok = up::fsops::make_executable(candidate); !ok) {
    ::unlink(candidate.c_str());
    return std::unexpected(std::move(ok.error()));
  }
  // The candidate is executed as a check before it replaces the running binary.
  if (auto ok = up::verify::executes(candidate); !ok) {
    ::unlink(candidate.c_str());
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = up::fsops::swap(exe, candidate); !ok) return std::unexpected(std::move(ok.error()));
  // The from-version is the one compiled into this binary; the to-version is the manifest's
  // latest.
  lines.push_back(fmt::format("swapped: {} ({} \xE2\x86\x92 {})", exe.string(), tosk_protocol::version, latest));
  return {};
}

namespace install {

// Start failures are ignored throughout: shutdown is awaited, then an 800 ms pause comes before
// status is launched from the new binary.
void restart_daemon(const fs::path& exe) {
  if (auto pid = start(exe, "shutdown")) (void)wait_for(*pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  if (auto pid = start(exe, "status")) {
    // Reaped if already done; the client exits soon after either way.
    (void)::waitpid(*pid, nullptr, WNOHANG);
  }
}

// Run through the freshly swapped binary, so the refreshed skills come from the new version; a
// nonzero exit or a signal gives sync_failed with status_text.
Status refresh_skills_via_new_binary(const fs::path& exe) {
  auto pid = start(exe, "sync-agents");
  if (!pid) return std::unexpected(std::move(pid.error()).context(fmt::format("exec {} sync-agents", exe.string())));
  auto status = wait_for(*pid);
  if (!status) return std::unexpected(std::move(status.error()).context(fmt::format("exec {} sync-agents", exe.string())));
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    return tosk_protocol::fail("sync_failed", fmt::format("agent-skill refresh failed (exit status {})", status_text(*status)));
  return {};
}

Result<report::Report> rollback(const fs::path& exe) {
  // Rollback is refused for system installs just as update is.
  if (auto ok = up::paths::refuse_if_system_install(exe); !ok) return std::unexpected(std::move(ok.error()));
  const fs::path old = up::paths::sibling(exe, ".old");
  struct stat st {};
  // lstat counts a link at the backup name as present; only a missing ".old" stops the rollback.
  if (::lstat(old.c_str(), &st) != 0)
    return tosk_protocol::fail(
        "no_backup",
        fmt::format("no backup at {} \xE2\x80\x94 rollback only works right after a successful update", old.string()));
  const fs::path pending = up::paths::sibling(exe, ".rollback-pending");
  ::unlink(pending.c_str());
  // RENAME_EXCHANGE swaps both names in one step: the binary now sits at ".old", so running
  // rollback again swaps back.
  if (::renameat2(AT_FDCWD, exe.c_str(), AT_FDCWD, old.c_str(), RENAME_EXCHANGE) != 0) {
    // Only errors meaning the exchange is unsupported fall back to renames; any other failure is
    // returned with nothing moved.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
      return std::unexpected(errno_error(errno).context(fmt::format("rename {} \xE2\x86\x94 {}", exe.string(), old.string())));
    // No atomic exchange here: three renames.
    if (::rename(exe.c_str(), pending.c_str()) != 0)
      return std::unexpected(errno_error(errno).context(fmt::format("rename {} \xE2\x86\x92 {}", exe.string(), pending.string())));
    // If bringing the backup in fails, the current binary is moved back from the pending name so
    // the install path is not left empty.
    if (::rename(old.c_str(), exe.c_str()) != 0) {
      const int err = errno;
      (void)::rename(pending.c_str(), exe.c_str());
      return std::unexpected(errno_error(err).context(fmt::format("rename {} \xE2\x86\x92 {}", old.string(), exe.string())));
    }
    (void)::rename(pending.c_str(), old.c_str());
  }
  return report::lines_report({"rolled back: " + exe.string(), fmt::format("(prior binary parked at {})", old.string())});
}

}  // namespace install

Result<report::Report> perform(const UpdateArgs& args, const fs::path& exe, const tosk_config::Env& env) {
  // Rollback touches no network: it runs before the manifest fetch and the system-install check.
  if (args.rollback) return install::rollback(exe);
  if (auto ok = up::paths::refuse_if_system_install(exe); !ok) return std::unexpected(std::move(ok.error()));
  const std::string base = up::relay_url::resolve(args.server, env);
  auto manifest = up::manifest::fetch(base, env);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  std::vector<std::string> lines{fmt::format("you have {}; latest is {}.", tosk_protocol::version, manifest->latest)};
  // With check set, only the version line is reported.
  if (args.check) return report::lines_report(std::move(lines));
  // force skips the version comparison, so the same version can be reinstalled.
  if (!args.force && !up::version::is_upgrade_available(tosk_protocol::version, manifest->latest)) {
    lines.emplace_back("already up to date.");
    return report::lines_report(std::move(lines));
  }
  auto target = resolve_platform_and_hash(*manifest);
  if (!target) return std::unexpected(std::move(target.error()));
  // lines is filled in place, so the download and verify steps appear in the final report.
  if (auto ok = download_verify_install(target->first, target->second, exe, manifest->latest, lines, env); !ok)
    return std::unexpected(std::move(ok.error()));
  // The skill refresh runs only when plugins are not disabled and an agent host is present; its
  // failure stops before the daemon restart, after the swap is already done.
  if (!args.no_plugins && tosk_platform::plugin::any_host_present(env))
    if (auto ok = install::refresh_skills_via_new_binary(exe); !ok) return std::unexpected(std::move(ok.error()));
  lines.emplace_back("restarting daemon\xE2\x80\xA6");
  install::restart_daemon(exe);
  lines.emplace_back("done \xE2\x80\x94 daemon restarted with new binary.");
  return report::lines_report(std::move(lines));
}

Result<report::Report> run(const UpdateArgs& args, const tosk_config::Env& env) {
  auto exe = up::paths::current_canonical_exe();
  if (!exe) return std::unexpected(std::move(exe.error()).context("locate current binary"));
  return perform(args, *exe, env);
}

}  // namespace tosk_cli::lifecycle::update
