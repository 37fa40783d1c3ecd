/*
 * Runs the agent-host skill sync and the relay's quiet-settings calls on the blocking pool through
 * rt::run_blocking, and supplies them to the daemon state as hooks. The sync runs either as a
 * start-up task (skill_sync) or, through the hook that background_sync returns, detached on a
 * fresh strand each time start is called. Both paths log one line per host. The quiet client turns
 * the relay URL into its https origin before each call, and reports a job that could not run as an
 * "internal" error value instead of letting the exception leave the coroutine.
 */
#include "tosk_daemon/daemon/agent_hosts.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <exception>

#include "tosk_rt/blocking.h"
#include "tosk_platform/quiet.h"
#include "tosk_platform/update/source.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::agent_hosts {

namespace {

namespace asio = boost::asio;
namespace log = tosk_protocol::log;
namespace plugin = tosk_platform::plugin;
using tosk_protocol::NickQuiet;
using tosk_protocol::Result;
using tosk_protocol::Status;

// A job that threw or was cancelled counts as no host synced.
rt::Task<std::vector<plugin::SyncEntry>> sync_off_thread() {
  try {
    // Creating the job and awaiting it both sit inside the try, so a failure from either ends in
    // the empty list below.
    auto job = rt::run_blocking([] { return plugin::sync_present_hosts(); });
    co_return co_await std::move(job);
  } catch (const std::exception&) {
    co_return std::vector<plugin::SyncEntry>{};
  }
}

rt::Task<void> sync_and_log() { log_skill_sync_results(co_await sync_off_thread()); }

class BackgroundSync final : public state::hooks::AgentHostSync {
 public:
  explicit BackgroundSync(rt::Executor ex) : ex_(std::move(ex)) {}
  // Returns at once: nothing waits for the spawned sync, and nothing stops a second start from
  // running another one alongside it.
  void start() override { asio::co_spawn(asio::make_strand(ex_), sync_and_log(), asio::detached); }

 private:
  rt::Executor ex_;
};

// The pool job's own failure, as the handlers report it.
tosk_protocol::Error did_not_run(const std::exception& e) {
  return tosk_protocol::Error("internal", fmt::format("quiet call did not run: {}", e.what()));
}

class BlockingQuietClient final : public state::hooks::QuietSettingsClient {
 public:
  rt::Task<Result<std::vector<NickQuiet>>> get(std::string relay_url, std::string token) override {
    try {
      // The lambda takes ownership of its arguments by move, and the origin is worked out here,
      // before the job runs on another thread.
      auto job = rt::run_blocking([origin = origin_of(relay_url), token = std::move(token)] {
        return tosk_platform::quiet::get(origin, token);
      });
      co_return co_await std::move(job);
    } catch (const std::exception& e) {
      co_return std::unexpected(did_not_run(e));
    }
  }

  rt::Task<Status> set(std::string relay_url, std::string token, std::string nick, std::string axis,
                       std::string value) override {
    try {
      auto job = rt::run_blocking([origin = origin_of(relay_url), token = std::move(token), nick = std::move(nick),
                                   axis = std::move(axis), value = std::move(value)] {
        return tosk_platform::quiet::set(origin, token, nick, axis, value);
      });
      co_return co_await std::move(job);
    } catch (const std::exception& e) {
      co_return std::unexpected(did_not_run(e));
    }
  }

 private:
  // Both quiet calls go to the https form of the relay URL, as the update component normalizes it.
  static std::string origin_of(const std::string& relay_url) {
    return tosk_platform::update::relay_url::normalize_to_https(relay_url);
  }
};

}  // namespace

// Success logs the count of drops, failure the error message; an empty list logs nothing.
void log_skill_sync_results(const std::vector<plugin::SyncEntry>& results) {
  for (const auto& r : results) {
    if (r.result) {
      log::info("synced agent skill", {{"host", r.host}, {"drops", r.result->size()}});
    } else {
      log::warn("agent skill sync failed", {{"host", r.host}, {"error", r.result.error().message()}});
    }
  }
}

// The caller's task awaits the sync itself, then reports to the task set as the one-shot
// "agent_skill_sync".
rt::Task<rt::TaskKind> skill_sync() {
  log_skill_sync_results(co_await sync_off_thread());
  co_return rt::TaskKind::one_shot("agent_skill_sync");
}

std::shared_ptr<state::hooks::AgentHostSync> background_sync(rt::Executor ex) {
  return std::make_shared<BackgroundSync>(std::move(ex));
}

// The client holds no state, so each call returns a fresh one, with no connection or token of its
// own.
std::shared_ptr<state::hooks::QuietSettingsClient> quiet_client() { return std::make_shared<BlockingQuietClient>(); }

}  // namespace tosk_daemon::agent_hosts
