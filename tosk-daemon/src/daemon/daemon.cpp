#include "tosk_daemon/daemon/daemon.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <cstdio>
#include <fmt/format.h>
#include <memory>

#include "tosk_config/files.h"
#include "tosk_config/paths.h"
#include "tosk_daemon/daemon/agent_hosts.h"
#include "tosk_daemon/daemon/home_lock.h"
#include "tosk_daemon/daemon/restart.h"
#include "tosk_daemon/http/serve.h"
#include "tosk_daemon/inbox/cursor_book.h"
#include "tosk_daemon/ipc/listener.h"
#include "tosk_daemon/net/relay/supervisor.h"
#include "tosk_daemon/relay/outbox.h"
#include "tosk_daemon/relay/unsent_dms.h"
#include "tosk_daemon/rt/latch.h"
#include "tosk_daemon/rooms/heartbeat.h"
#include "tosk_daemon/rt/task_set.h"
#include "tosk_daemon/state/room_reload.h"
#include "tosk_daemon/rt/timeout.h"
#include "tosk_daemon/server/server.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/outgoing/outgoing.h"
#include "tosk_daemon/tunnel/p2p.h"
#include "tosk_ipc/path.h"
#include "tosk_platform/identity.h"
#include "tosk_platform/sys.h"
#include "tosk_protocol/log.h"
#include "tosk_protocol/log_file.h"

namespace tosk_daemon {

namespace asio = boost::asio;
namespace log = tosk_protocol::log;
using tosk_protocol::Status;

DaemonOpts DaemonOpts::defaults() { return DaemonOpts{tosk_config::Config::load_or_default(), std::nullopt}; }

namespace {

enum class WaitEnd { shutdown_request, sigint, sigterm };

constexpr auto cockpit_stop_limit = std::chrono::seconds(2);

// Waits for the first of: the shutdown signal, SIGINT, SIGTERM. The signal set
// is made by the caller before the ready line, so a signal sent as soon as
// the line is read is never met by the default action.
rt::Task<WaitEnd> wait_for_shutdown(rt::Latch& shutdown, asio::signal_set& signals) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto got = co_await (shutdown.wait(ex) || signals.async_wait(rt::use_tuple));
  if (got.index() == 0) {
    log::info("shutdown requested via IPC");
    co_return WaitEnd::shutdown_request;
  }
  auto [ec, signo] = std::get<1>(got);
  if (!ec && signo == SIGTERM) {
    log::info("SIGTERM received");
    co_return WaitEnd::sigterm;
  }
  log::info("SIGINT received");
  co_return WaitEnd::sigint;
}

// What start-up built and the wait needs; dropped when the daemon returns.
// Whatever way it goes (a failed step, an escaping exception, the runtime
// dropped under it), the socket file it bound goes with it.
struct Started {
  explicit Started(rt::Executor ex) : signals(ex) {}
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started() { remove_socket_file(); }

  void remove_socket_file() {
    if (socket_file) (void)ipc::cleanup_socket(*socket_file);
    socket_file.reset();
  }

  std::optional<HomeLock> home_lock;
  std::string relay_url;
  std::string relay_https_base;  // the update checker's
  std::shared_ptr<const tosk_platform::identity::PeerIdentity> identity;
  std::shared_ptr<state::DaemonState> st;
  std::shared_ptr<rt::TaskSet> tasks;
  asio::signal_set signals;
  bool sigint_failed = false;
  std::string socket_path;
  std::optional<ipc::Listener> listener;
  std::optional<ipc::SocketFile> socket_file;
  // Fired when the web cockpit task is over (its discovery file gone).
  std::shared_ptr<rt::Latch> cockpit_done = std::make_shared<rt::Latch>();
};

// A write cut short by a crash leaves its temporary file behind (one may
// hold the sealed login). With the home locked no other daemon writes here,
// and a temporary whose writer still runs is kept.
void sweep_stale_temporaries(const tosk_config::Env& env) {
  namespace storage = tosk_config::storage;
  std::size_t removed = storage::remove_stale_temporaries(storage::tosk_dir(env));
  std::error_code ec;
  for (std::filesystem::directory_iterator it(storage::inbox_dir(env), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
      removed += inbox::remove_stale_cursor_temporaries(it->path());
    }
  }
  if (removed > 0) log::info("removed stale temporary files", {{"count", removed}});
}

// A daemon that is stopping removes its socket first and holds the home a
// moment longer (the answer to `shutdown` still has to reach its client,
// then its runtime ends). A start in that moment, such as the command that
// follows `tosk shutdown`, waits for it rather than failing.
constexpr auto home_wait_limit = std::chrono::seconds(5);
constexpr auto home_wait_poll = std::chrono::milliseconds(50);

// The home lock, when another daemon holds it, names that daemon's socket
// when it answers on ours: the likelier case, and the message users know.
// One that answers on the socket it recorded, elsewhere, is serving, not
// stopping: refused at once, so the client that started this daemon shows
// the refusal before its own wait for the socket runs out. Any other is
// waited for, up to the limit.
rt::Task<tosk_protocol::Result<HomeLock>> lock_home(std::optional<std::string> socket_path) {
  const auto& env = tosk_config::Env::process();
  if (!socket_path) {
    if (auto p = tosk_ipc::default_socket_path()) socket_path = std::move(*p);
  }
  const auto deadline = std::chrono::steady_clock::now() + home_wait_limit;
  for (;;) {
    HomeHolder holder;
    auto lock = HomeLock::take(env, socket_path, &holder);
    if (lock || std::chrono::steady_clock::now() >= deadline) co_return lock;
    if (socket_path && ipc::daemon_answers(*socket_path)) {
      co_return std::unexpected(tosk_protocol::Error("internal", ipc::daemon_running_text(*socket_path)));
    }
    if (holder.answers) co_return lock;
    co_await rt::sleep_for(home_wait_poll);
  }
}

// Prekeys kept beside an identity that is gone belong to no device the
// relay knows, and a full pool would keep the new device from publishing
// any: the new identity starts with none.
void forget_prekeys_of_a_lost_identity(const tosk_config::Env& env) {
  const auto signed_path = tosk_config::storage::signed_prekey_path(env);
  for (const auto& path : {signed_path, signed_path.parent_path() / prekeys::one_time_file_name}) {
    std::error_code ec;
    if (std::filesystem::remove(path, ec)) {
      log::info("removed a prekey file of an earlier identity", {{"path", path.filename().string()}});
    } else if (ec) {
      log::warn("could not remove a prekey file of an earlier identity",
                {{"path", path.filename().string()}, {"error", ec.message()}});
    }
  }
}

// The start-up steps up to the empty task set, in order.
rt::Task<tosk_protocol::Result<std::unique_ptr<Started>>> build_state(rt::Executor ex, tosk_config::Config cfg,
                                                                     std::optional<std::string> socket_path) {
  auto d = std::make_unique<Started>(ex);

  // A refused relay URL stops start-up before anything is logged or made.
  auto relay_url = cfg.relay_ws_url();
  if (!relay_url) co_return std::unexpected(std::move(relay_url.error()));
  d->relay_url = std::move(*relay_url);
  log::info("tosk daemon starting", {{"server", d->relay_url}});
  restart::cleanup_stale_siblings();

  // Before any file of the home is read or written.
  const auto& env = tosk_config::Env::process();
  auto lock = co_await lock_home(std::move(socket_path));
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  d->home_lock.emplace(std::move(*lock));
  // Only the daemon that holds the home turns its log over; a daemon whose
  // output goes anywhere else leaves that alone.
  if (auto log_file = tosk_platform::sys::daemon_log_path(env)) {
    (void)log::keep_file_under(*log_file, tosk_platform::sys::daemon_log_max_bytes);
  }
  sweep_stale_temporaries(env);

  std::error_code ec;
  const bool new_identity = !std::filesystem::exists(tosk_config::storage::identity_path(env), ec) && !ec;
  auto identity = tosk_platform::identity::load_or_create();
  if (!identity) co_return std::unexpected(identity.error());
  if (new_identity) forget_prekeys_of_a_lost_identity(env);
  d->identity = std::make_shared<const tosk_platform::identity::PeerIdentity>(std::move(*identity));

  // The live event broadcast starts with no subscriber.
  auto events = std::make_shared<rt::Broadcast<tosk_protocol::wire::WireEvent>>(state::broadcast_capacity);
  d->st = state::DaemonState::create(ex, cfg, d->identity, std::move(events));
  d->st->quiet_client.set(agent_hosts::quiet_client());
  d->st->agent_host_sync.set(agent_hosts::background_sync(ex));
  d->relay_https_base = cfg.server_url();
  d->tasks = std::make_shared<rt::TaskSet>(ex);
  co_return d;
}

// The start-up steps from the socket path to the bound socket.
tosk_protocol::Status bind_socket(rt::Executor ex, Started* d, std::optional<std::string> socket_path) {
  if (socket_path) {
    d->socket_path = std::move(*socket_path);
  } else {
    auto p = tosk_ipc::default_socket_path();
    if (!p) return std::unexpected(std::move(p.error()));
    d->socket_path = std::move(*p);
  }

  boost::system::error_code ec;
  d->signals.add(SIGTERM, ec);
  if (ec) {
    std::fputs("install SIGTERM handler\n", stderr);
    std::abort();
  }
  // A SIGINT handler that cannot be installed ends the wait as SIGINT would.
  d->signals.add(SIGINT, ec);
  d->sigint_failed = static_cast<bool>(ec);

  log::info("binding IPC socket", {{"path", tosk_ipc::display_path(d->socket_path)}});
  auto listener = ipc::bind(ex, d->socket_path);
  if (!listener) return std::unexpected(std::move(listener.error()));
  d->socket_file = listener->file();
  d->listener.emplace(std::move(*listener));
  return {};
}

// Whether the relay link is up; a plain coroutine so the outbox's check
// holds nothing that could dangle.
rt::Task<bool> relay_link_up(std::shared_ptr<state::DaemonState> st) { co_return co_await st->relay_connected(); }

// The tasks that run before the socket exists: the relay outbox writer, the
// relay state "down" published so that every client starts from it, the
// relay link, the update checker and the agent-host skill sync.
rt::Task<void> start_relay_side(Started& d) {
  auto st = d.st;
  outbox::LinkCheck connected = [st] { return relay_link_up(st); };
  d.tasks->spawn_forever("relay_outbox", outbox::RelayOutbox::run(st->outbox, st->relay_tx, std::move(connected)));
  co_await st->on_relay_state_change(state::RelayLinkState::Down);
  d.tasks->spawn_forever("relay_link", net::relay::run(st, d.relay_url, net::relay::default_link_deps(st->executor)));
  // Rooms on disk are registered before the ticker's first pass sends their
  // heads; their rendezvous joins wait in the outbox for the link.
  co_await rooms_sync::reload_rooms(st);
  d.tasks->spawn_forever("room_ticker", heartbeat::run(st));
  d.tasks->spawn_forever("update_checker", restart::update_checker(d.relay_https_base));
  d.tasks->spawn(agent_hosts::skill_sync());
  // Direct messages the last run left on their way go once the link is up.
  d.tasks->spawn(outgoing::resend_left_behind(st));
  // Messages the folder held damaged were never sent: the user hears of them.
  d.tasks->spawn(outgoing::announce_unsent(st));
}

// A reader that went away (a closed pipe) is no reason to stop serving: the
// failed write is dropped.
void print_ready_line(const Started& d) {
  const std::string ready = fmt::format("tosk daemon ready (socket: {}, relay: {})\n",
                                        tosk_ipc::display_path(d.socket_path), d.relay_url);
  std::fwrite(ready.data(), 1, ready.size(), stdout);
  if (std::fflush(stdout) != 0) std::clearerr(stdout);
}

}  // namespace

// Owns the task set from now on; fires the shutdown signal when a task's
// end stops the daemon, then aborts the rest.
rt::Task<void> supervise(std::shared_ptr<rt::TaskSet> tasks, std::shared_ptr<state::DaemonState> st) {
  co_await tasks->supervise(st->shutdown);
}

rt::Task<Status> cmd_daemon_with(DaemonOpts opts) {
  auto ex = co_await asio::this_coro::executor;
  const tosk_config::Config cfg = std::move(opts.config);
  auto started = co_await build_state(ex, cfg, opts.socket_path);
  if (!started) co_return std::unexpected(std::move(started.error()));
  Started& d = **started;
  // Tunnels first: the relay link hands signals to them.
  tunnel::setup_p2p(d.st, cfg, *d.tasks);
  co_await start_relay_side(d);
  // A failure from here on drops the task set, which aborts what runs.
  auto bound = bind_socket(ex, &d, std::move(opts.socket_path));
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  print_ready_line(d);

  d.tasks->spawn_forever("ipc_accept", server::accept_loop(std::move(*d.listener), d.st));
  d.tasks->spawn(http::serve(d.st, d.cockpit_done));
  d.tasks->spawn(restart::watch(d.st));
  asio::co_spawn(asio::make_strand(ex), supervise(d.tasks, d.st), asio::detached);
  d.tasks.reset();

  WaitEnd end = WaitEnd::sigint;
  if (d.sigint_failed) {
    log::info("SIGINT received");
  } else {
    end = co_await wait_for_shutdown(d.st->shutdown, d.signals);
  }
  // Signals end the daemon the way `shutdown` does: every task sees the
  // latch, and the cockpit gets a moment to close its streams and remove
  // its discovery file (a dead port and token must not stay behind).
  d.st->shutdown.trigger();
  log::info("daemon shutting down");
  // The relay link still runs: direct messages waiting for a tunnel go
  // through it now; whatever it has not taken stays on disk.
  auto flushing = outgoing::flush_on_stop(d.st);
  co_await std::move(flushing);
  // Peers hear now that this daemon is gone, not after their silence limit.
  auto closing = tunnel::close_tunnels(d.st);
  co_await std::move(closing);
  auto cockpit_stopped = rt::with_timeout(d.cockpit_done->wait(ex), cockpit_stop_limit);
  (void)co_await std::move(cockpit_stopped);
  d.remove_socket_file();
  if (end == WaitEnd::shutdown_request) {
    // Let the answer to `shutdown` reach the client that asked before the
    // runtime, and every connection with it, goes away.
    co_await rt::sleep_for(std::chrono::milliseconds(100));
  }
  co_return Status{};
}

}  // namespace tosk_daemon
