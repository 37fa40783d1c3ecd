/*
 * Resolves per-user locations from an `Env` value rather than reading the process environment
 * directly. The cache folder comes from the first of TOSK_HOME, XDG_CACHE_HOME and HOME that is
 * set. The daemon log path lies inside it, the sealed-file folder lies under Downloads, and a
 * helper tests whether standard input is a terminal.
 */
#include "tosk_platform/sys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace tosk_platform::sys {

std::optional<fs::path> home_dir(const Env& env) {
  if (auto home = env.get("HOME")) return fs::path(*home);
  return std::nullopt;
}

std::optional<fs::path> cache_dir(const Env& env) {
  fs::path dir;
  if (auto home = env.get("TOSK_HOME")) dir = fs::path(*home) / "cache";
  else if (auto xdg = env.get("XDG_CACHE_HOME")) dir = fs::path(*xdg) / "tosk";
  else if (auto home = env.get("HOME")) dir = fs::path(*home) / ".cache" / "tosk";
  else return std::nullopt;

  // It holds the daemon's log and partial downloads: private to the user.
  std::error_code ec;
  // The mode is set only when this call created the directory, so an existing folder keeps its
  // mode; the path is returned even if creation failed.
  if (fs::create_directories(dir, ec) && !ec) ::chmod(dir.c_str(), 0700);
  return dir;
}

std::optional<fs::path> daemon_log_path(const Env& env) {
  auto dir = cache_dir(env);
  if (!dir) return std::nullopt;
  return *dir / "daemon.log";
}

fs::path sealed_file_dir(const Env& env) {
  // Without HOME the result is the relative path "./Downloads/tosk", taken from the working
  // directory.
  const fs::path base = home_dir(env).value_or(fs::path("."));
  return base / "Downloads" / "tosk";
}

// `isatty` returns 1 only for a terminal and 0 otherwise, including on a bad descriptor.
bool stdin_is_tty() { return ::isatty(0) == 1; }

}  // namespace tosk_platform::sys
