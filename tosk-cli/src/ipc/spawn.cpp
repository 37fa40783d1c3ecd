#include "tosk_cli/ipc/spawn.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tosk_cli/events/duration.h"
#include "tosk_platform/auto_update.h"
#include "tosk_platform/sys.h"
#include "tosk_protocol/log.h"
#include "tosk_protocol/ids.h"

extern char** environ;

namespace tosk_cli::ipc::spawn {

namespace {

using tosk_protocol::Error;

constexpr const char* null_device = "/dev/null";

Error os_error(int err, std::string context) {
  return Error("spawn_failed", std::strerror(err)).context(std::move(context));
}

// Closes a descriptor when it leaves scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The log as the daemon should inherit it. O_NOFOLLOW and the type check
// keep a link or a FIFO planted in its place from redirecting or stalling
// the spawn; O_NONBLOCK only guards the open itself. The log holds nicks,
// rooms and relay errors: 0600 like every per-user file.
tosk_protocol::Result<int> open_log(const fs::path& log) {
  const std::string context = "open daemon log " + log.string();
  const bool null_log = log == null_device;
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | (null_log ? 0 : O_NOFOLLOW);
  const int fd = ::open(log.c_str(), flags, 0600);
  if (fd < 0) return std::unexpected(os_error(errno, context));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_error(err, context));
  }
  if (null_log ? !S_ISCHR(st.st_mode) : !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Error("spawn_failed", "not a regular file").context(context));
  }
  if (!null_log && (st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_error(err, context));
  }
  ::fcntl(fd, F_SETFL, O_APPEND);
  return fd;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  bool attr_ok = false;
  bool actions_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

tosk_protocol::Result<fs::path> own_executable() {
  static const tosk_protocol::Result<fs::path> exe = []() -> tosk_protocol::Result<fs::path> {
    std::error_code ec;
    auto path = fs::canonical("/proc/self/exe", ec);
    if (ec) {
      return std::unexpected(Error("spawn_failed", ec.message()).context("locate own binary to spawn `tosk daemon`"));
    }
    return path;
  }();
  return exe;
}

fs::path daemon_log_path(const tosk_config::Env& env) {
  return tosk_platform::sys::daemon_log_path(env).value_or(null_device);
}

std::string daemon_log_shown(const tosk_config::Env& env) {
  const fs::path log = daemon_log_path(env);
  if (log == null_device) return "~/.cache/tosk/daemon.log";
  const auto home = tosk_platform::sys::home_dir(env);
  if (!home) return log.string();
  std::string prefix = home->string();
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  const std::string text = log.string();
  if (prefix.size() <= 1 || !text.starts_with(prefix + "/")) return text;
  return "~" + text.substr(prefix.size());
}

tosk_protocol::Result<pid_t> spawn_daemon(const fs::path& exe, const fs::path& log) {
  auto opened = open_log(log);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const Fd err_fd(*opened);
  const Fd out_fd(::fcntl(err_fd.get(), F_DUPFD_CLOEXEC, 3));
  if (out_fd.get() < 0) return std::unexpected(os_error(errno, "dup daemon log fd"));

  const std::string context = "spawn " + exe.string() + " daemon";
  SpawnSetup setup;
  int rc = posix_spawnattr_init(&setup.attr);
  if (rc != 0) return std::unexpected(os_error(rc, context));
  setup.attr_ok = true;
  rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc != 0) return std::unexpected(os_error(rc, context));
  setup.actions_ok = true;

  // A group of its own (id = its pid): Ctrl-C in the client's terminal
  // stops the client only.
  if ((rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP)) != 0 ||
      (rc = posix_spawnattr_setpgroup(&setup.attr, 0)) != 0 ||
      (rc = posix_spawn_file_actions_addopen(&setup.actions, 0, null_device, O_RDONLY, 0)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&setup.actions, out_fd.get(), 1)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&setup.actions, err_fd.get(), 2)) != 0 ||
      // Only 0 to 2 live on: an inheritable pipe of the caller kept open by
      // the daemon would leave whoever waits for its end waiting forever.
      (rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) != 0) {
    return std::unexpected(os_error(rc, context));
  }

  const std::string program = exe.string();
  char arg_run[] = "run";
  char* const argv[] = {const_cast<char*>(program.c_str()), arg_run, nullptr};
  pid_t pid = 0;
  rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv, environ);
  if (rc != 0) return std::unexpected(os_error(rc, context));
  // Not waited for: the daemon outlives the client.
  return pid;
}

tosk_protocol::Result<pid_t> spawn_detached_daemon() {
  // The daemon then starts from the updated executable; a failed apply is
  // logged by it and never stops the spawn.
  if (auto applied = tosk_platform::auto_update::try_apply_staged()) {
    tosk_protocol::log::info("applied staged update before daemon spawn", {{"version", *applied}});
  }
  auto exe = own_executable();
  if (!exe) return std::unexpected(exe.error());
  return spawn_daemon(*exe, daemon_log_path());
}

std::chrono::seconds ready_timeout(const tosk_config::Env& env) {
  constexpr std::chrono::seconds fallback{5};
  // Far enough that the wait never ends, near enough that now + it fits.
  constexpr auto longest =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max()) / 2;
  const auto text = env.text("TOSK_DAEMON_READY_SECS");
  if (!text) return fallback;
  const auto secs = events::parse_unsigned(tosk_protocol::trim_unicode_space(*text));
  if (!secs || *secs == 0) return fallback;
  if (*secs > static_cast<std::uint64_t>(longest.count())) return longest;
  return std::chrono::seconds(static_cast<std::int64_t>(*secs));
}

}  // namespace tosk_cli::ipc::spawn
