#include "tosk_daemon/net/relay/supervisor.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <utility>
#include <variant>

#include "tosk_daemon/daemon/restart.h"
#include "tosk_daemon/net/relay/pump.h"
#include "tosk_daemon/rt/timeout.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_platform/auto_update.h"
#include "tosk_protocol/log.h"
#include "tosk_rt/blocking.h"

namespace tosk_daemon::net::relay {

namespace asio = boost::asio;
namespace log = tosk_protocol::log;
namespace client = tosk_protocol::signaling::client;
namespace pl = tosk_protocol::wire::payloads;
using state::RelayLinkState;
using tosk_protocol::Status;
using tosk_protocol::signaling::ClientMsg;
using tosk_protocol::wire::WireEvent;

namespace {

constexpr std::string_view refusal_marker = "relay refused this client";
constexpr std::string_view refusal_code = "relay_refused_client";

class SteadyClock final : public LinkClock {
 public:
  rt::Task<bool> sleep_for(Seconds d) override { co_return co_await rt::sleep_for(d); }
};

// The real steps: the check on the blocking pool, then the re-exec.
class SelfUpdateSteps final : public VersionRefusalSteps {
 public:
  rt::Task<std::optional<std::string>> check_and_stage(std::string relay_url) override {
    auto checking = rt::run_blocking(
        [url = std::move(relay_url)] { return tosk_platform::auto_update::check_and_stage(url); });
    co_return co_await std::move(checking);
  }
  rt::Task<Status> reexec_now(std::string) override {
    auto exec = restart::reexec_now();
    co_return co_await std::move(exec);
  }
};

// The pings of one session: one in flight at most, and the first failure.
struct PingFlight {
  std::atomic<bool> in_flight{false};
  std::atomic<bool> failed{false};
};

rt::Task<void> ping_once(std::shared_ptr<RelayTx> tx, std::shared_ptr<PingFlight> flight) {
  auto sent = co_await tx->send_ping();
  if (!sent) {
    log::debug(fmt::format("relay ping failed: {}", sent.error().message()));
    flight->failed = true;
  }
  flight->in_flight = false;
}

// One ping now and every period after, until a ping fails or the session
// cancels the task. A ping is sent beside the watch, not awaited by it: a
// relay that stops reading blocks the write, and only the watch notices.
// When the transport counts answers and none came for
// `unanswered_pings_limit` periods, the link is closed, which ends the
// session (and any write stuck on it) so the loop dials again.
rt::Task<void> keepalive(std::shared_ptr<RelayTx> tx, std::shared_ptr<LinkClock> clock,
                         std::shared_ptr<RelayReader> reader) {
  auto ex = co_await asio::this_coro::executor;
  auto flight = std::make_shared<PingFlight>();
  std::optional<std::uint64_t> answers = reader->pongs_received();
  int unanswered = 0;
  for (;;) {
    if (flight->failed) co_return;
    if (!flight->in_flight.exchange(true)) {
      asio::co_spawn(ex, ping_once(tx, flight), [](std::exception_ptr e) {
        if (e) log::error("relay ping failed", {{"fault", "invariant"}});
      });
    }
    if (!co_await clock->sleep_for(keepalive_period)) co_return;
    const std::optional<std::uint64_t> now = reader->pongs_received();
    if (!now || !answers || *now != *answers) {
      answers = now;
      unanswered = 0;
      continue;
    }
    if (++unanswered < unanswered_pings_limit) continue;
    const auto silent = keepalive_period.count() * unanswered_pings_limit;
    log::warn(fmt::format("relay answered no ping for {}s; closing the link to dial again", silent));
    reader->close();
    co_return;
  }
}

// Ends the session when sign-in is still in progress at the deadline; once
// it is not, the deadline moves a day on and keeps watching.
rt::Task<void> sign_in_deadline(std::shared_ptr<state::DaemonState> st, std::shared_ptr<LinkClock> clock,
                                RelayReader* reader) {
  Seconds wait = signin_deadline;
  for (;;) {
    if (!co_await clock->sleep_for(wait)) co_return;
    if (std::holds_alternative<state::types::auth_status::InProgress>(st->auth.status())) {
      log::warn(fmt::format("auth handshake timed out after {}s", signin_deadline.count()));
      // Ends the pump's read in progress, whatever the transport.
      reader->close();
      co_return;
    }
    wait = signed_in_rearm;
  }
}

// The keepalive's end: cancellation is the normal one.
struct KeepaliveEnd {
  std::shared_ptr<asio::cancellation_signal> signal;  // outlives the task
  void operator()(std::exception_ptr e) const {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
      if (err.code() == asio::error::operation_aborted) return;
      log::error("relay keepalive failed", {{"fault", "invariant"}});
    } catch (...) {
      log::error("relay keepalive failed", {{"fault", "invariant"}});
    }
  }
};

}  // namespace

Seconds next_backoff(Seconds delay, bool version_refused) {
  const Seconds cap = version_refused ? refused_backoff_cap : backoff_cap;
  // Comparing first also keeps the doubling from overflowing.
  if (delay >= cap) return cap;
  return std::min(delay * 2, cap);
}

std::shared_ptr<LinkClock> steady_link_clock() { return std::make_shared<SteadyClock>(); }
std::shared_ptr<VersionRefusalSteps> self_update_steps() { return std::make_shared<SelfUpdateSteps>(); }

LinkDeps default_link_deps(rt::Executor ex) {
  return LinkDeps{websocket_dialer(std::move(ex)), steady_link_clock(), self_update_steps(),
                  tosk_config::Env::process()};
}

LinkLoop::LinkLoop(std::shared_ptr<state::DaemonState> st, std::string url, LinkDeps deps)
    : st_(std::move(st)), url_(std::move(url)), deps_(std::move(deps)), activity_(st_->transfers) {}

rt::Task<void> LinkLoop::turn() {
  co_await st_->on_relay_state_change(RelayLinkState::Reconnecting);
  version_refused_ = false;
  std::string url = url_;
  auto dialing = connect(std::move(url), *st_->relay_tx, *deps_.dialer);
  auto reader = co_await std::move(dialing);
  if (reader) {
    co_await begin_new_session();
    co_await run_connected_session(std::move(*reader));
  } else {
    co_await on_dial_failure(std::move(reader.error()));
  }
  co_await st_->on_relay_state_change(RelayLinkState::Down);
  (void)co_await deps_.clock->sleep_for(delay_);
  delay_ = next_backoff(delay_, version_refused_);
}

rt::Task<void> LinkLoop::begin_new_session() {
  delay_ = first_backoff;
  last_notice_.reset();
  st_->auth.reset_for_new_connection();
  const std::size_t dropped = co_await st_->outbox->discard_identifies();
  st_->auth.discard_outstanding_identifies(dropped);
  if (dropped > 0) log::debug(fmt::format("dropped {} identify frame(s) queued for the previous connection", dropped));

  std::optional<std::string> token = st_->begin_connection_sign_in();
  if (token) {
    // The identify goes out before the state becomes connected, so the
    // queued operations that follow reach a link that is signed in.
    ClientMsg identify(client::Identify{std::move(*token)});
    const auto op = st_->outbox->next_op_id();
    auto sent = co_await st_->relay_tx->send_envelope(op, std::move(identify));
    if (!sent) log::warn(fmt::format("relay identify failed: {}", sent.error().message()));
  }
  co_await st_->on_relay_state_change(RelayLinkState::Connected);
}

rt::Task<void> LinkLoop::run_connected_session(std::unique_ptr<RelayReader> owned) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto stop = std::make_shared<asio::cancellation_signal>();
  // Shared with the keepalive, which may wake once more after the session.
  std::shared_ptr<RelayReader> reader = std::move(owned);
  asio::co_spawn(ex, keepalive(st_->relay_tx, deps_.clock, reader),
                 asio::bind_cancellation_slot(stop->slot(), KeepaliveEnd{stop}));

  // Signing out closes this connection so it never stays identified as
  // the old user.
  st_->relay_session.install([r = reader.get()] { r->close(); });
  auto pumping = pump(st_, *reader);
  auto watching = sign_in_deadline(st_, deps_.clock, reader.get());
  auto race = std::move(pumping) || std::move(watching);
  auto ended = co_await std::move(race);
  if (ended.index() == 0) {
    const Status& result = std::get<0>(ended);
    if (!result) log::warn(fmt::format("relay pump exited after reconnect: {}", result.error().message()));
  }
  st_->relay_session.clear();
  stop->emit(asio::cancellation_type::terminal);
  // Left open, the relay would keep delivering into a link nobody reads.
  reader->close();
}

rt::Task<void> LinkLoop::on_dial_failure(DialError err) {
  const std::string text = err.error.message();
  log::warn(fmt::format("relay reconnect failed: {}", text));
  if (text.find(refusal_marker) != std::string::npos && last_notice_ != text) {
    last_notice_ = text;
    st_->publish_relayed(WireEvent(WireEvent::System{pl::SystemNotice{std::string(refusal_code), text}}),
                         std::string(), tosk_protocol::TransportKind::relay_plain);
  }
  if (!is_version_refusal(err)) co_return;

  version_refused_ = true;
  if (deps_.env.raw("TOSK_NO_SELF_RESTART")) {
    log::debug("426 refusal, but TOSK_NO_SELF_RESTART is set \xE2\x80\x94 not updating");
    co_return;
  }
  co_await st_->on_relay_state_change(RelayLinkState::Updating);
  std::string url = url_;
  auto checking = deps_.update->check_and_stage(std::move(url));
  const std::optional<std::string> version = co_await std::move(checking);
  if (!version) {
    log::warn("relay refused this build but no newer release is available");
    co_return;
  }
  if (version == last_reexec_) co_return;
  if (activity_.count(st_->transfers) > 0) {
    log::debug("staged update ready but transfers in flight; deferring re-exec");
    co_return;
  }
  last_reexec_ = version;
  log::warn("relay refused this build; re-execing into the staged update", {{"version", *version}});
  std::string target = *version;
  auto exec = deps_.update->reexec_now(std::move(target));
  auto done = co_await std::move(exec);
  if (!done) {
    log::warn("self-update exec failed; staying on current binary", {{"error", done.error().message()}});
  }
}

rt::Task<void> run(std::shared_ptr<state::DaemonState> st, std::string url, LinkDeps deps) {
  LinkLoop loop(std::move(st), std::move(url), std::move(deps));
  for (;;) co_await loop.turn();
}

}  // namespace tosk_daemon::net::relay
