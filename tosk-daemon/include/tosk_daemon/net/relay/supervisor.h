// The relay task: keeps the daemon's one link to the relay for as long as the
// daemon runs. Dials, installs the write half, signs in, runs one session
// (pump, keepalive, sign-in deadline), and after every end or failed dial
// waits a doubling back-off and dials again. A 426 answer to the upgrade
// means the relay refuses this build: the version-refusal steps look for a
// newer release and re-execute into it.
//
// The loop is one task; everything it waits on (dialer, clock, update steps)
// comes in `LinkDeps`, so tests drive it without network or time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tosk_config/env.h"
#include "tosk_daemon/daemon/restart.h"
#include "tosk_daemon/net/relay/link.h"

namespace tosk_daemon::state {
class DaemonState;
}

namespace tosk_daemon::net::relay {

using Seconds = std::chrono::seconds;

inline constexpr Seconds first_backoff{5};
inline constexpr Seconds backoff_cap{60};
inline constexpr Seconds refused_backoff_cap{600};
inline constexpr Seconds signin_deadline{30};
inline constexpr Seconds signed_in_rearm{86400};
inline constexpr Seconds keepalive_period{15};
// Keepalive periods in a row without an answer to a ping (45 s) after which
// the link counts as dead: a relay that stops reading answers nothing.
inline constexpr int unanswered_pings_limit = 3;

// The wait after `delay`: twice it, at most the cap (600 s after a version
// refusal, else 60 s).
Seconds next_backoff(Seconds delay, bool version_refused);

// The time the loop waits on.
class LinkClock {
 public:
  virtual ~LinkClock() = default;
  // False when cancelled before `d` passed.
  virtual rt::Task<bool> sleep_for(Seconds d) = 0;
};
std::shared_ptr<LinkClock> steady_link_clock();

// What a 426 refusal may do about it: find and stage a newer release, then
// replace the process with it.
class VersionRefusalSteps {
 public:
  virtual ~VersionRefusalSteps() = default;
  // The staged version, or none (updates off, nothing newer, check failed).
  virtual rt::Task<std::optional<std::string>> check_and_stage(std::string relay_url) = 0;
  // Does not return when the exec succeeds.
  virtual rt::Task<tosk_protocol::Status> reexec_now(std::string version) = 0;
};
// Self-update's check (on the blocking pool) and re-exec.
std::shared_ptr<VersionRefusalSteps> self_update_steps();

struct LinkDeps {
  std::shared_ptr<Dialer> dialer;
  std::shared_ptr<LinkClock> clock;
  std::shared_ptr<VersionRefusalSteps> update;
  tosk_config::Env env;  // TOSK_NO_SELF_RESTART
};
// The WebSocket dialer, the steady clock, self-update, the process environment.
LinkDeps default_link_deps(rt::Executor ex);

class LinkLoop {
 public:
  LinkLoop(std::shared_ptr<state::DaemonState> st, std::string url, LinkDeps deps);

  // One round: "reconnecting", dial, then the session or the failure steps,
  // "down", the back-off wait, the delay grows. The first dial is at once.
  rt::Task<void> turn();

  // Right after a successful dial: reset the back-off, drop identify
  // messages left from the last link, sign in (the identify goes out first,
  // before the state becomes connected and the queue is sent again).
  rt::Task<void> begin_new_session();
  // Until the pump ends or sign-in is still in progress at the deadline. The
  // socket is closed when it returns.
  rt::Task<void> run_connected_session(std::unique_ptr<RelayReader> reader);
  // A failed dial: log, refusal notice (once per distinct text), and for a
  // 426 the version-refusal steps.
  rt::Task<void> on_dial_failure(DialError err);

  Seconds delay() const { return delay_; }

 private:
  std::shared_ptr<state::DaemonState> st_;
  std::string url_;
  LinkDeps deps_;
  Seconds delay_ = first_backoff;
  bool version_refused_ = false;
  std::optional<std::string> last_notice_;
  std::optional<std::string> last_reexec_;
  restart::TransferActivity activity_;  // what defers a re-exec
};

// The relay task; never returns.
rt::Task<void> run(std::shared_ptr<state::DaemonState> st, std::string url, LinkDeps deps);

}  // namespace tosk_daemon::net::relay
