/*
 * Backs the cockpit's version, update-check and restart endpoints. version_reply reports the
 * running version, any version staged beside the executable, and the auto-updater's health. The
 * update check stages on the blocking pool and answers with a fresh report. Restart answers at
 * once and re-executes the daemon shortly afterwards on its own strand.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>

#include "tosk_daemon/daemon/restart.h"
#include "tosk_daemon/http/handlers.h"
#include "tosk_daemon/http/reply.h"
#include "tosk_daemon/rt/timeout.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_platform/auto_update.h"
#include "tosk_protocol/log.h"
#include "tosk_protocol/version.h"
#include "tosk_rt/blocking.h"

namespace tosk_daemon::http::mgmt {

namespace log = tosk_protocol::log;
namespace update = tosk_platform::update;

namespace {

// The version waiting beside the executable for the next start, or none.
std::optional<std::string> staged_version() {
  auto exe = update::paths::current_canonical_exe();
  if (!exe) return std::nullopt;
  struct stat sst {};
  // Nothing counts as staged unless the .staging sibling exists. The version text is then read
  // from .staging-version and trimmed, so a whitespace-only file gives an empty string, not none.
  if (::stat(update::paths::sibling(*exe, ".staging").c_str(), &sst) != 0) return std::nullopt;
  std::ifstream in(update::paths::sibling(*exe, ".staging-version"));
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string s = text.str();
  const auto* ws = " \t\n\r\f\v";
  s.erase(0, s.find_first_not_of(ws) == std::string::npos ? s.size() : s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  // An empty optional becomes JSON null rather than an absent member.
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

rt::Task<void> restart_soon() {
  // The 300 ms delay lets the reply be written first; if the sleep reports false, no exec is
  // attempted.
  if (!co_await rt::sleep_for(std::chrono::milliseconds(300))) co_return;
  auto done = co_await restart::reexec_now();
  // Any return from reexec_now means the process was not replaced, so either outcome is logged.
  log::warn("cockpit-requested restart failed to exec",
            {{"error", done ? std::string("exec returned") : done.error().message()}});
}

}  // namespace

nlohmann::json version_reply() {
  const auto h = tosk_platform::auto_update::health();
  return nlohmann::json{{"ok", true},
                        {"staged", or_null(staged_version())},
                        {"update",
                         {{"consecutive_failures", h.consecutive_failures},
                          {"last_error", or_null(h.last_error)},
                          {"last_ok_ts", or_null(h.last_ok_ts)}}},
                        {"version", std::string(tosk_protocol::version)}};
}

Reply api_version() { return bridge::json_response(200, version_reply()); }

rt::Task<Reply> api_update_check(std::shared_ptr<const WebState> ws) {
  const std::string url = ws->state->cfg().server_url(ws->state->env);
  // Network and a trial run: never on an I/O thread. Built outside the
  // co_await (g++ 12 destroys a co_await's temporaries twice).
  auto checking =
      rt::run_blocking([url] { return tosk_platform::auto_update::check_and_stage(url); });
  (void)co_await std::move(checking);
  co_return bridge::json_response(200, version_reply());
}

Reply api_restart(rt::Executor ex) {
  // Detached: the reply goes out first, and nothing waits for the exec.
  boost::asio::co_spawn(boost::asio::make_strand(ex), restart_soon(), boost::asio::detached);
  return bridge::json_response(200, nlohmann::json{{"ok", true}, {"restarting", true}});
}

}  // namespace tosk_daemon::http::mgmt
