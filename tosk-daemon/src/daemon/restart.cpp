/*
 * Keeps a running daemon on its newest binary. watch checks the executable's size and modification
 * time, and whether a staged sibling exists, once per period. When either shows a newer build and
 * no transfer is moving, it flushes outgoing messages, applies any staged update and execs the
 * binary again as `<exe> run`. TransferActivity supplies the busy count by comparing each
 * receiving transfer's byte count with the previous round's, so a stalled receive does not hold
 * the restart back for ever. cleanup_stale_siblings removes leftover old copies and unlocked
 * downloads beside the executable, and update_checker checks for and stages updates on a blocking
 * thread, period after period.
 */
#include "tosk_daemon/daemon/restart.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <variant>
#include <vector>

#include "tosk_daemon/outgoing/outgoing.h"
#include "tosk_daemon/rt/timeout.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_platform/auto_update.h"
#include "tosk_protocol/log.h"
#include "tosk_rt/blocking.h"

namespace tosk_daemon::restart {

namespace log = tosk_protocol::log;
namespace paths = tosk_platform::update::paths;
using state::transfers::TransferEntry;
using state::transfers::TransferMap;
using tosk_protocol::Error;
using tosk_protocol::Status;

namespace {

constexpr Seconds restart_default{60};
// Used when TOSK_UPDATE_CHECK_SECS is unset or unreadable: 21600 seconds is six hours, where the
// restart check above defaults to one minute.
constexpr Seconds update_check_default{21600};

// Replaces the process image; returns only on failure.
Status exec_run(const fs::path& exe) {
  // Asio accepts without close-on-exec, and the mask survives exec: the new
  // image would hold old connections open, or ignore SIGTERM.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // When close_range fails, each descriptor number from 3 to 65535 is marked close-on-exec one
    // at a time; a negative F_GETFD means that number is not open, so it is skipped.
    for (int fd = 3; fd < 65536; ++fd) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  const std::string path = exe.string();
  // argv[0] is the resolved path, and the only argument is "run".
  std::vector<char*> argv{const_cast<char*>(path.c_str()), const_cast<char*>("run"), nullptr};
  ::execv(path.c_str(), argv.data());
  // execv returns only on failure, so errno still holds its reason here.
  return std::unexpected(Error("io", std::strerror(errno)).context(fmt::format("exec {}", path)));
}

}  // namespace

// Accepts an optional leading '+' followed by decimal digits only; an empty value, any other
// character or zero gives the fallback. Example: "+90" yields 90 seconds, while "-5", "1e3" and
// "0" yield the fallback.
Seconds parse_period(const std::optional<std::string>& text, Seconds fallback) {
  if (!text) return fallback;
  std::string_view s = *text;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return fallback;
  std::uint64_t v = 0;
  // A number too large for 64 bits fails with an error code here and also falls back; anything
  // above 100 years is capped at 3153600000 seconds.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || v == 0) return fallback;
  // Beyond what a timer can hold: as good as never, but not an overflow.
  constexpr std::uint64_t max_secs = 100ull * 365 * 24 * 3600;
  return Seconds(static_cast<Seconds::rep>(std::min(v, max_secs)));
}

Seconds check_interval(const tosk_config::Env& env) {
  return parse_period(env.raw("TOSK_SELF_RESTART_SECS"), restart_default);
}

Seconds update_check_interval(const tosk_config::Env& env) {
  return parse_period(env.raw("TOSK_UPDATE_CHECK_SECS"), update_check_default);
}

// A file that cannot be stat'ed stamps as nullopt, so a binary that vanishes compares unequal to a
// baseline that had a stamp.
std::optional<FileStamp> stamp(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// ---- transfers in flight ---------------------------------------------------------

TransferActivity::Seen TransferActivity::receiving(const TransferMap& map) {
  // A snapshot of done_bytes for every receiving transfer, keyed by id; offers and sends are left
  // out.
  Seen out;
  map.for_each([&](const auto& id, const TransferEntry& e) {
    if (const auto* r = std::get_if<TransferEntry::Receiving>(&e.value)) out.emplace(id, r->done_bytes);
  });
  return out;
}

TransferActivity::TransferActivity(const TransferMap& map) : last_(receiving(map)) {}

// Counts every transfer that is not receiving, plus each receiving one that is new since the last
// call or whose done_bytes moved, then replaces the snapshot. Example: a receive sitting at 4096
// bytes in both rounds counts 0, so a stalled download does not defer a restart.
std::size_t TransferActivity::count(const TransferMap& map) {
  std::size_t n = 0;
  Seen now;
  map.for_each([&](const auto& id, const TransferEntry& e) {
    const auto* r = std::get_if<TransferEntry::Receiving>(&e.value);
    if (r == nullptr) {
      ++n;  // an offer waiting for an answer, or a send
      return;
    }
    now.emplace(id, r->done_bytes);
    auto before = last_.find(id);
    if (before == last_.end() || before->second != r->done_bytes) ++n;
  });
  last_ = std::move(now);
  return n;
}

// ---- clean-up ------------------------------------------------------------------------

bool is_old_copy_suffix(std::string_view rest) {
  // Strips one trailing .staging-version (16 characters) or .staging (8), then requires one or
  // more dot-separated "old" parts. ".old.old" and ".old.staging" match, and so does ".old"
  // itself, which the caller checks first; ".older" and ".old." do not.
  if (rest.ends_with(".staging-version")) {
    rest.remove_suffix(16);
  } else if (rest.ends_with(".staging")) {
    rest.remove_suffix(8);
  }
  if (rest.size() < 2 || rest.front() != '.') return false;
  rest.remove_prefix(1);
  for (;;) {
    const auto dot = rest.find('.');
    if (rest.substr(0, dot) != "old") return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

namespace {

// A check holds its download locked while it runs (whichever process runs
// it); one nobody holds is what a stop or a crash mid-download left, however
// fresh it is.
bool download_abandoned(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  // A file that cannot be opened is treated as in use and kept.
  if (fd < 0) return false;
  int rc = 0;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  ::close(fd);
  // Getting the lock shows that no check holds it. The lock is dropped at the close above, just
  // before the caller removes the file.
  return rc == 0;
}

}  // namespace

void cleanup_stale_siblings_at(const fs::path& exe) {
  const fs::path dir = exe.parent_path();
  const std::string name = exe.filename().string();
  if (dir.empty() || name.empty()) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string entry = it->path().filename().string();
    // Only entries whose names begin with the executable's own name are considered; the remainder
    // decides staleness.
    if (!entry.starts_with(name)) continue;
    const std::string_view rest = std::string_view(entry).substr(name.size());
    bool stale = false;
    if (rest == ".old") {
      stale = false;  // the latest backup, kept for a rollback
    } else if (is_old_copy_suffix(rest)) {
      stale = true;
    } else if (rest.starts_with(".download-") && rest.size() == 16) {
      stale = download_abandoned(it->path());
    }
    if (!stale) continue;
    std::error_code rec;
    fs::remove(it->path(), rec);
    if (rec) {
      log::warn("failed to remove stale update artifact", {{"path", it->path().string()}, {"error", rec.message()}});
    } else {
      log::info("removed stale update artifact", {{"path", it->path().string()}});
    }
  }
}

void cleanup_stale_siblings() {
  auto exe = paths::current_canonical_exe();
  if (exe) cleanup_stale_siblings_at(*exe);
}

// ---- replacement and watcher ----------------------------------------------------------

rt::Task<Status> reexec_now() {
  // Applying a staged update is blocking work, so it runs off the event loop. exec_run replaces
  // the process, so whatever this task returns means the exec failed.
  auto applying = rt::run_blocking([] { return tosk_platform::auto_update::try_apply_staged(); });
  auto applied = co_await std::move(applying);
  if (applied) log::info("applied staged update before re-exec", {{"version", *applied}});
  auto exe = paths::current_canonical_exe();
  if (!exe) co_return std::unexpected(std::move(exe.error()));
  co_return exec_run(*exe);
}

rt::Task<rt::TaskKind> watch(std::shared_ptr<state::DaemonState> st) {
  const auto kind = rt::TaskKind::one_shot("self_restart");
  const auto& env = tosk_config::Env::process();
  // Any value, even an empty one, disables the watcher.
  if (env.raw("TOSK_NO_SELF_RESTART")) {
    log::info("self-restart disabled via TOSK_NO_SELF_RESTART");
    co_return kind;
  }
  auto exe = paths::current_canonical_exe();
  if (!exe) {
    log::warn("cannot resolve own exe; self-restart disabled", {{"error", exe.error().message()}});
    co_return kind;
  }
  // Taken once, so every later round compares against the binary this process started with.
  const auto baseline = stamp(*exe);
  const fs::path staging = paths::sibling(*exe, ".staging");
  const Seconds period = check_interval(env);
  TransferActivity activity(st->transfers);
  for (;;) {
    // A sleep per round: a late round skips the ticks it missed.
    if (!co_await rt::sleep_for(period)) co_return kind;
    struct stat sst {};
    // lstat: a staging entry of any kind, even a dangling symlink, counts as staged.
    const bool staged = ::lstat(staging.c_str(), &sst) == 0;
    const bool changed = stamp(*exe) != baseline;
    // Counted every round, even when nothing changed, so the snapshot is always one period old
    // when a restart is weighed.
    const std::size_t busy = activity.count(st->transfers);
    if (!staged && !changed) continue;
    if (busy > 0) {
      log::info("newer binary detected but transfers in flight; deferring self-restart");
      continue;
    }
    log::info("newer tosk binary detected; re-execing daemon", {{"staged", staged}, {"changed", changed}});
    // Nothing in memory survives the exec: waiting direct messages go to
    // the relay first, the rest is on disk for the new binary.
    auto flushing = outgoing::flush_on_stop(st);
    co_await std::move(flushing);
    auto done = co_await reexec_now();
    // Reaching here means the exec did not happen; the watcher then ends instead of trying again
    // each period.
    log::warn("self-restart exec failed; staying on current binary",
              {{"error", done ? std::string("exec returned") : done.error().message()}});
    co_return kind;
  }
}

rt::Task<void> update_checker(std::string relay_https_base) {
  const Seconds period = update_check_interval();
  for (;;) {
    // Built outside the co_await: g++ 12 destroys temporaries of a co_await
    // expression twice.
    auto checking = rt::run_blocking(
        [url = relay_https_base] { return tosk_platform::auto_update::check_and_stage(url); });
    (void)co_await std::move(checking);
    // The check runs before the first sleep, so one happens at start-up. A false from sleep_for
    // ends the loop, and check_and_stage's result is discarded.
    if (!co_await rt::sleep_for(period)) co_return;
  }
}

}  // namespace tosk_daemon::restart
