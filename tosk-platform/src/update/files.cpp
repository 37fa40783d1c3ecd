/*
 * Carries out the steps of a self-update. `paths` finds the running executable and refuses copies
 * owned by a package, installed system-wide or owned by another user. `download` streams the
 * release asset into a descriptor the caller opened. `verify` checks the BLAKE3 digest and that
 * the candidate runs `--version`. `fsops` marks it executable and swaps it in, keeping the
 * previous file as a ".old" sibling. Failed checks delete the candidate file; the anonymous
 * helpers run package tools through `posix_spawnp` and capture their output.
 */
#include "tosk_platform/update/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "tosk_config/config.h"
#include "tosk_platform/hex.h"
#include "tosk_platform/http.h"
#include "tosk_platform/update/source.h"
#include "tosk_protocol/crypto/blake3.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/platform.h"

extern char** environ;

namespace tosk_platform::update {

using tosk_protocol::Error;

namespace {

// Builds an "io" error whose text is `strerror` for the given errno value.
Error os_error(int err) { return Error("io", std::strerror(err)); }

std::string show(const fs::path& p) { return p.string(); }

// A child's exit in the usual wording.
std::string describe_status(int status) {
  // A normal exit with code 3 reads "exit status: 3"; death by SIGKILL reads "signal: 9".
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status: {}", status);
}

// `status` is the raw `waitpid` value, read through the W* macros; `out` holds stdout and stderr
// interleaved.
struct Captured {
  int status = 0;
  std::string out;
};

// Runs a tool found on PATH with standard input closed, output and errors
// captured (at most 64 KiB kept). None when it could not be started.
std::optional<Captured> run_capture(const std::vector<std::string>& args) {
  // O_CLOEXEC keeps both pipe ends out of the child; `dup2` in the child gives fds 1 and 2 fresh
  // descriptors without the flag, so the tool still writes into the pipe.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  Captured c;
  std::array<char, 4096> buf;
  for (;;) {
    const ssize_t n = ::read(fds[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The pipe keeps being drained past the cap so the child never stalls on a full pipe. The
    // check comes before the append, so up to 65535 + 4096 = 69631 bytes can be kept.
    if (c.out.size() < 65536) c.out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Retries on EINTR so the child is always reaped and its status filled in.
  while (::waitpid(pid, &c.status, 0) < 0 && errno == EINTR) {
  }
  return c;
}

bool exited_ok(const Captured& c) { return WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0; }

// "… is owned by `pkg`" per apk: the last word of its answer.
std::optional<std::string> apk_owner(const std::string& resolved) {
  auto c = run_capture({"apk", "info", "--who-owns", resolved});
  if (!c || !exited_ok(*c)) return std::nullopt;
  // Both "owned by" and the path must appear, so a message printed with exit status 0 is not taken
  // as an owner.
  if (c->out.find("owned by") == std::string::npos || c->out.find(resolved) == std::string::npos) return std::nullopt;
  const auto end = c->out.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return std::nullopt;
  const auto start = c->out.find_last_of(" \t\r\n", end);
  // "/usr/bin/tosk is owned by tosk-1.0-r0\n" gives "tosk-1.0-r0": the last run of non-space
  // characters before the trailing whitespace.
  std::string word = c->out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
  // Output ending in "owned by" with no package name after it gives none.
  if (word == "by") return std::nullopt;
  return word;
}

// Debian answers "pkg: /path" (or "pkg1, pkg2: /path").
std::optional<std::string> dpkg_owner(const std::string& resolved) {
  auto c = run_capture({"dpkg-query", "-S", resolved});
  if (!c || !exited_ok(*c)) return std::nullopt;
  std::size_t pos = 0;
  while (pos < c->out.size()) {
    auto nl = c->out.find('\n', pos);
    if (nl == std::string::npos) nl = c->out.size();
    const std::string_view line(c->out.data() + pos, nl - pos);
    const auto sep = line.find(": ");
    // Only a line whose path part equals `resolved` exactly counts; for "pkg1, pkg2: /path" the
    // whole "pkg1, pkg2" is returned.
    if (sep != std::string_view::npos && sep > 0 && line.substr(sep + 2) == resolved) return std::string(line.substr(0, sep));
    pos = nl + 1;
  }
  return std::nullopt;
}

}  // namespace

// ---- paths -------------------------------------------------------------------

namespace paths {

// Strips every trailing ".old", so "tosk.old.old" maps to "tosk"; any other name is returned
// unchanged.
fs::path canonical_exe(const fs::path& p) {
  std::string name = p.filename().string();
  if (!name.ends_with(".old")) return p;
  while (name.ends_with(".old")) name.resize(name.size() - 4);
  return p.parent_path() / name;
}

Result<fs::path> current_canonical_exe() {
  // A function-local static is computed once per process, a failure included, so later calls
  // return the same answer even if the file is moved.
  static const Result<fs::path> once = []() -> Result<fs::path> {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(Error("io", ec.message()).context("read /proc/self/exe"));
    // Read after another process swapped our file: the name it had.
    std::string s = p.string();
    constexpr std::string_view deleted = " (deleted)";
    if (s.ends_with(deleted)) s.resize(s.size() - deleted.size());
    return canonical_exe(fs::path(s));
  }();
  return once;
}

fs::path sibling(const fs::path& exe, std::string_view suffix) {
  // A path with no file name, such as one ending in a slash, uses "tosk"; the suffix is appended
  // to the whole name, so "tosk" with ".old" gives "tosk.old".
  std::string name = exe.has_filename() ? exe.filename().string() : std::string("tosk");
  name += suffix;
  return exe.parent_path() / name;
}

std::string installer_command() { return fmt::format("`curl -sSf {}/install | sh`", tosk_config::site_origin()); }

Status refuse_if_system_install(const fs::path& exe) {
  std::error_code ec;
  fs::path resolved = fs::canonical(exe, ec);
  // If the path cannot be resolved, for example because it does not exist, the path as given is
  // used for the package and owner checks.
  if (ec) resolved = exe;
  const std::string r = resolved.string();
  std::optional<std::string> owner = apk_owner(r);
  // dpkg is asked only when apk names no owner; a missing tool just yields none, so a host with
  // neither falls through to the prefix checks.
  if (!owner) owner = dpkg_owner(r);
  if (owner) {
    return tosk_protocol::fail("system_install",
                               fmt::format("tosk at {} is owned by the package `{}` \xE2\x80\x94 `tosk update` would "
                                           "swap a file your package manager manages. Update it the way you "
                                           "installed it, or reinstall with {}",
                                           show(exe), *owner, installer_command()));
  }
  const std::string as_passed = exe.string();
  // The prefixes are matched against the path as passed, not the resolved one.
  for (std::string_view prefix : {"/usr/bin/", "/usr/sbin/", "/usr/lib/", "/usr/share/", "/opt/", "/snap/",
                                  "/var/lib/", "/Library/", "/Applications/"}) {
    if (as_passed.starts_with(prefix)) {
      return tosk_protocol::fail("system_install",
                                 fmt::format("tosk is installed system-wide at {} \xE2\x80\x94 `tosk update` only "
                                             "works on user installs. Reinstall with {}",
                                             as_passed, installer_command()));
    }
  }
  // Replacing another user's file would fail at the rename anyway, after a
  // full download; say so up front.
  struct stat st {};
  // When `stat` fails this check is skipped and the install is let through.
  if (::stat(r.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
    return tosk_protocol::fail("system_install",
                               fmt::format("tosk at {} belongs to another user \xE2\x80\x94 `tosk update` only "
                                           "replaces a file you own. Ask its owner to update it, or reinstall with {}",
                                           as_passed, installer_command()));
  }
  return {};
}

}  // namespace paths

// ---- download ------------------------------------------------------------------

namespace download {

// An unknown platform id fails before the environment is read.
Result<std::string> asset_url(std::string_view platform_id, const Env& env) {
  const auto* build = tosk_protocol::platform::resolve_client(platform_id);
  if (build == nullptr) {
    return tosk_protocol::fail("unknown_platform", fmt::format("unknown release platform `{}`", platform_id));
  }
  std::string base(builtin_release_base);
  if (auto set = env.text("TOSK_RELEASE_BASE"); set && set->find_first_not_of(" \t\r\n\v\f") != std::string::npos) {
    base = std::move(*set);
  }
  while (base.ends_with('/')) base.pop_back();
  return fmt::format("{}/{}", base, tosk_protocol::platform::client_asset_name(*build));
}

// Bytes go into `fd`, which the caller opened for `dest`; `dest` itself is used only in error text
// and for removal.
Status stream_to(std::string_view platform_id, int fd, const fs::path& dest, const Env& env, Seconds idle_limit) {
  auto url = asset_url(platform_id, env);
  if (!url) return std::unexpected(std::move(url.error()));
  if (auto ok = check_update_url(*url, env); !ok) return std::unexpected(std::move(ok.error()));
  http::Options opts;
  opts.idle_timeout = idle_limit;
  opts.allow_http = allow_plain_http(env);
  auto got = http::download(*url, opts, fd, download_cap);
  if (!got) {
    // Errors coded "io" are reported as failures writing the destination; all others as failures
    // of the request.
    if (got.error().code() == "io") return std::unexpected(std::move(got.error()).context(fmt::format("stream to {}", show(dest))));
    return std::unexpected(std::move(got.error()).context(fmt::format("GET {}", *url)));
  }
  if (!http::is_success(got->status)) {
    return std::unexpected(Error("http", fmt::format("HTTP status {}", got->status)).context(fmt::format("GET {}", *url)));
  }
  std::error_code ec;
  // A body of exactly `download_cap` bytes is also refused, so an accepted file is always smaller
  // than the cap.
  if (got->over_cap || got->bytes >= download_cap) {
    // The removal error is ignored so the size error is still reported; `fd` stays open for the
    // caller to close.
    fs::remove(dest, ec);
    return tosk_protocol::fail("too_large", fmt::format("binary exceeded {} byte cap \xE2\x80\x94 refusing", download_cap));
  }
  if (got->bytes == 0) {
    fs::remove(dest, ec);
    return tosk_protocol::fail("empty_download", fmt::format("downloaded 0 bytes from {}", *url));
  }
  return {};
}

}  // namespace download

// ---- verify ----------------------------------------------------------------------

namespace verify {

// Reads in 64 KiB chunks, so the binary is never held whole in memory.
Status blake3(const fs::path& file, std::string_view expected_hex) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno).context(fmt::format("open {}", show(file))));
  tosk_protocol::crypto::Blake3 h;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    if (n == 0) break;
    h.update(tosk_protocol::ByteView(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  const std::string actual = tosk_protocol::hex::encode(h.finalize());
  bool same = actual.size() == expected_hex.size();
  // The comparison ignores case, so upper-case expected hex matches; a length difference fails
  // without any character being compared.
  for (std::size_t i = 0; same && i < actual.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    same = lower(actual[i]) == lower(expected_hex[i]);
  }
  if (same) return {};
  std::error_code ec;
  // A file that fails the digest check is deleted so it cannot be swapped in later.
  fs::remove(file, ec);
  return tosk_protocol::fail("digest_mismatch", fmt::format("blake3 mismatch: expected {}, got {}",
                                                            hex::truncate(expected_hex, 12), hex::truncate(actual, 12)));
}

// Each failure path goes through `discard`, which deletes the candidate before returning the
// error.
Status executes(const fs::path& candidate, Seconds limit) {
  auto discard = [&](Error e) -> Status {
    std::error_code ec;
    fs::remove(candidate, ec);
    return std::unexpected(std::move(e));
  };
  const std::string path = candidate.string();
  const std::string not_run =
      fmt::format("candidate binary {} does not execute on this host (wrong libc, or a corrupt download?)", path);
  // Only a file of ours is ever started: not a link, not another user's.
  struct stat st {};
  // `lstat` is used rather than `stat`, so a symlink is seen as itself and rejected by the
  // regular-file test.
  if (::lstat(path.c_str(), &st) != 0) return discard(os_error(errno).context(not_run));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return discard(Error("not_runnable", "not a regular file owned by this user").context(not_run));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // All three standard streams point at /dev/null, so the trial cannot read input or write to the
  // terminal.
  for (int target = 0; target < 3; ++target) {
    posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Closes every inherited descriptor from 3 upward, including ones opened without O_CLOEXEC.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // An empty mask stops signals the caller has blocked from staying blocked in the child.
  posix_spawnattr_setsigmask(&attr, &none);
  // Puts the child in a new process group whose id is its pid, so `kill(-pid)` also reaches
  // anything it starts.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  std::array<char*, 3> argv{const_cast<char*>(path.c_str()), const_cast<char*>("--version"), nullptr};
  pid_t pid = -1;
  // Uses `posix_spawn`, not `posix_spawnp`, so the exact path is run with no PATH lookup.
  const int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // `posix_spawn` returns the error number instead of setting errno, so `rc` goes to `os_error`.
  if (rc != 0) return discard(os_error(rc).context(not_run));

  auto kill_and_reap = [pid] {
    ::kill(-pid, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
  };
  // Polls with WNOHANG every 50 ms against a steady clock; a 5 s limit allows about 100 polls
  // before the group is killed.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - start >= limit) {
      kill_and_reap();
      return discard(Error("trial_failed", fmt::format("candidate binary {} hung for {}s on `--version`", path,
                                                       limit.count())));
    }
    int status = 0;
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      kill_and_reap();
      return discard(os_error(err).context(fmt::format("wait on {}", path)));
    }
    if (w == pid) {
      // Whatever it left running in its group goes with it.
      ::kill(-pid, SIGKILL);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      return discard(Error("trial_failed", fmt::format("candidate binary {} exited with {} on `--version`", path,
                                                       describe_status(status))));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace verify

// ---- fsops -------------------------------------------------------------------------

namespace fsops {

// The `stat` only gives a clear error when the file is missing; the mode becomes exactly 0755
// rather than having bits added.
Status make_executable(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(os_error(errno).context(fmt::format("stat {}", show(p))));
  if (::chmod(p.c_str(), 0755) != 0) return std::unexpected(os_error(errno).context(fmt::format("chmod {}", show(p))));
  return {};
}

// Keeps the replaced binary as "<name>.old". With hard links the current name never disappears,
// because `rename` replaces it in one step.
Status swap(const fs::path& current, const fs::path& fresh) {
  const fs::path old = paths::sibling(current, ".old");
  auto rename_error = [](const fs::path& from, const fs::path& to, int err) {
    return std::unexpected(os_error(err).context(fmt::format("rename {} \xE2\x86\x92 {}", show(from), show(to))));
  };
  ::unlink(old.c_str());
  if (::link(current.c_str(), old.c_str()) == 0) {
    if (::rename(fresh.c_str(), current.c_str()) != 0) {
      const int err = errno;
      ::unlink(old.c_str());
      return rename_error(fresh, current, err);
    }
    return {};
  }
  // No hard links here: the name is briefly missing, and put back on failure.
  if (::rename(current.c_str(), old.c_str()) != 0) return rename_error(current, old, errno);
  if (::rename(fresh.c_str(), current.c_str()) != 0) {
    const int err = errno;
    ::rename(old.c_str(), current.c_str());
    return rename_error(fresh, current, err);
  }
  return {};
}

// Writes a uniquely named temp file beside `path` and renames it over `path`, so readers see
// either the old or the new contents whole.
Status write_atomic(const fs::path& path, std::string_view text) {
  std::string tmpl = path.string() + ".tmp-XXXXXX";
  // `mkostemp` fills in the XXXXXX of `tmpl` in place, so afterwards `tmpl` names the created
  // file.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno).context(fmt::format("create {}", show(path))));
  std::size_t off = 0;
  int err = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // The descriptor is always closed; a close error counts only when no write error came first.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmpl.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmpl.c_str());
    return std::unexpected(os_error(err).context(fmt::format("write {}", show(path))));
  }
  return {};
}

}  // namespace fsops

}  // namespace tosk_platform::update
