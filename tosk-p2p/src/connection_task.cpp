/*
 * Runs one connection as a coroutine on its own strand. It builds a Connection from shares taken
 * off the transport, then loops: it feeds the connection ticks and queued commands and carries out
 * the Actions each call returns, until the connection closes or its producers are gone. Actions
 * run one at a time in order, so a Pause delays everything after it, further commands included. On
 * exit the task removes its entries from the connection maps and reports the Closed event.
 */
#include "tosk_p2p/connection_task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "tosk_protocol/log.h"
#include "tosk_p2p/connection.h"

namespace tosk_p2p {

namespace asio = boost::asio;
namespace log = tosk_protocol::log;
using namespace asio::experimental::awaitable_operators;
using tosk_rt::Task;

namespace {

// What the task needs of the transport; it keeps no hold on the transport.
struct Shares {
  SocketSet sockets;
  EventSender events;
  std::shared_ptr<ConnMaps> conns;
  std::shared_ptr<Clock> clock;
};

Task<void> carry_out(Shares& sh, std::uint64_t conn_id, const void* queue_id, conn::Actions actions) {
  for (auto& a : actions) {
    if (auto* s = std::get_if<conn::action::Send>(&a)) {
      // A failed send is logged and the remaining actions still run.
      auto send = sh.sockets.send_to(s->to, s->datagram);
      auto sent = co_await std::move(send);
      if (!sent) {
        const std::string to = s->to.to_string();
        log::debug("p2p: send_to failed", {{"conn_id", conn_id}, {"addr", to}, {"error", sent.error().message()}});
      }
    } else if (auto* r = std::get_if<conn::action::Report>(&a)) {
      // A closed event queue (daemon stopping) drops the event.
      auto report = sh.events.send(std::move(r->event));
      co_await std::move(report);
    } else if (auto* e = std::get_if<conn::action::EnterPeer>(&a)) {
      // Entered only once the handshake is done: the session is up.
      sh.conns->mark_up(conn_id, queue_id);
      // A responder's entry goes behind the peer's existing connections; any other moves to the
      // back of the list, where it is tried first.
      if (e->behind) sh.conns->add_peer_behind(e->key, conn_id);
      else sh.conns->add_peer(e->key, conn_id);
    } else if (auto* p = std::get_if<conn::action::Pause>(&a)) {
      auto pause = sh.clock->sleep(p->length);
      co_await std::move(pause);
    }
  }
}

conn::Actions handle(conn::Connection& c, Instant now, conn::ConnCmd cmd) {
  if (auto* in = std::get_if<conn::Inbound>(&cmd)) return c.on_datagram(now, in->from, std::move(in->packet));
  return c.on_send(now, std::move(std::get<conn::Send>(cmd).framed));
}

}  // namespace

Task<void> run_connection(ConnStart start) {
  Shares sh{start.transport->sockets(), start.transport->events(), start.transport->conn_maps(),
            start.transport->clock()};
  const Timings timings = start.transport->timings();
  ConnReceiver commands = std::move(start.commands);
  conn::Connection c(start.conn_id, start.peer, start.transport->static_key().clone(), std::move(start.candidates),
                     timings, sh.clock->now());
  // Released right after construction; from here on the task works only through sh.
  start.transport.reset();
  const std::uint64_t id = c.conn_id();

  auto first = c.start(sh.clock->now());
  co_await carry_out(sh, id, commands.queue_id(), std::move(first));
  // Missed ticks are skipped, not caught up; the first one is due at once.
  Instant next_tick = sh.clock->now();
  while (!c.closing()) {
    const Instant now = sh.clock->now();
    // Ticks take priority over commands, so a busy queue cannot starve timeouts.
    if (now >= next_tick) {
      auto acts = c.on_tick(now);
      co_await carry_out(sh, id, commands.queue_id(), std::move(acts));
      next_tick += timings.tick;
      // Example: with a 100 ms tick, next_tick at 1.0 s and now at 1.35 s, 1.1 s is already past,
      // so the next tick moves to 1.45 s.
      if (next_tick <= now) next_tick = now + timings.tick;
      continue;
    }
    if (auto cmd = commands.try_recv()) {
      auto acts = handle(c, now, std::move(*cmd));
      co_await carry_out(sh, id, commands.queue_id(), std::move(acts));
      continue;
    }
    if (commands.producers_gone()) {
      // A last command may have landed after the look above.
      if (auto cmd = commands.try_recv()) {
        auto acts = handle(c, now, std::move(*cmd));
        co_await carry_out(sh, id, commands.queue_id(), std::move(acts));
        continue;
      }
      // Every handle is gone and the queues are empty, so the connection sends Close and ends.
      auto acts = c.on_commands_closed(now);
      co_await carry_out(sh, id, commands.queue_id(), std::move(acts));
      break;
    }
    // Only wakes: the command itself is taken above, so a wake lost to the
    // race costs nothing.
    auto wake = commands.wait();
    auto tick = sh.clock->sleep(next_tick - now);
    // Whichever finishes first cancels the other, and both treat cancellation as a finished wait.
    co_await (std::move(wake) || std::move(tick));
  }

  const std::optional<tosk_protocol::PeerKey> peer = c.peer();
  // Passing the queue id keeps a newer connection that reuses this id in the maps.
  sh.conns->remove(id, peer, commands.queue_id());
  auto closed = c.closed();
  log::debug("p2p: connection closed",
             {{"conn_id", id}, {"reason", closed.reason ? conn::text(*closed.reason) : std::string_view("none")}});
  auto report = sh.events.send(std::move(closed));
  co_await std::move(report);
}

void start_connection(ConnStart start) {
  auto ex = start.transport->executor();
  // Each connection gets a new strand, so its own steps never run concurrently; an exception that
  // escapes is only logged.
  asio::co_spawn(asio::make_strand(ex), run_connection(std::move(start)), [](std::exception_ptr e) {
    if (e) log::error("p2p: connection task failed");
  });
}

}  // namespace tosk_p2p
