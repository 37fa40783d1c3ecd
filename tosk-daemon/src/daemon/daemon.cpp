#include "tosk_daemon/daemon/daemon.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <cstdio>
#include <fmt/format.h>
#include <memory>

#include "tosk_daemon/ipc/listener.h"
#include "tosk_daemon/rt/latch.h"
#include "tosk_daemon/rt/task_set.h"
#include "tosk_ipc/path.h"
#include "tosk_platform/identity.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon {

namespace asio = boost::asio;
namespace log = tosk_protocol::log;
using tosk_protocol::Status;

DaemonOpts DaemonOpts::defaults() { return DaemonOpts{tosk_config::Config::load_or_default(), std::nullopt}; }

namespace {

enum class WaitEnd { shutdown_request, sigint, sigterm };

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
struct Started {
  Started(rt::Executor ex) : tasks(ex), signals(ex) {}
  std::string relay_url;
  std::shared_ptr<const tosk_platform::identity::PeerIdentity> identity;
  rt::Latch shutdown;
  rt::TaskSet tasks;
  asio::signal_set signals;
  bool sigint_failed = false;
  std::string socket_path;
  std::optional<ipc::Listener> listener;
};

// The synchronous start-up steps, in order, up to the bound socket.
tosk_protocol::Result<std::unique_ptr<Started>> start_up(rt::Executor ex, DaemonOpts opts) {
  auto d = std::make_unique<Started>(ex);
  const tosk_config::Config cfg = std::move(opts.config);

  // A refused relay URL stops start-up before anything is logged or made.
  auto relay_url = cfg.relay_ws_url();
  if (!relay_url) return std::unexpected(std::move(relay_url.error()));
  d->relay_url = std::move(*relay_url);
  log::info("tosk daemon starting", {{"server", d->relay_url}});

  auto identity = tosk_platform::identity::load_or_create();
  if (!identity) return std::unexpected(identity.error());
  d->identity = std::make_shared<const tosk_platform::identity::PeerIdentity>(std::move(*identity));

  if (opts.socket_path) {
    d->socket_path = *opts.socket_path;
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
  d->listener.emplace(std::move(*listener));
  return d;
}

void print_ready_line(const Started& d) {
  const std::string ready = fmt::format("tosk daemon ready (socket: {}, relay: {})\n",
                                        tosk_ipc::display_path(d.socket_path), d.relay_url);
  std::fwrite(ready.data(), 1, ready.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

rt::Task<Status> cmd_daemon_with(DaemonOpts opts) {
  auto started = start_up(co_await asio::this_coro::executor, std::move(opts));
  if (!started) co_return std::unexpected(std::move(started.error()));
  Started& d = **started;
  print_ready_line(d);

  if (d.sigint_failed) {
    log::info("SIGINT received");
  } else {
    co_await wait_for_shutdown(d.shutdown, d.signals);
  }
  log::info("daemon shutting down");
  d.tasks.abort_all();
  (void)ipc::cleanup_socket(d.socket_path);
  co_return Status{};
}

}  // namespace tosk_daemon
