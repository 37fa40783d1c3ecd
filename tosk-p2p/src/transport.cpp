/*
 * Ties the tunnel together. It owns the sockets, the event sender, the connection table, the
 * responder registry, the responder slots, the first-message guard and the pending probes. spawn
 * binds one rx_loop per socket on its own strand. Outbound connections come from
 * connect_candidates. Inbound datagrams go to on_datagram, which routes STUN answers to probes and
 * known connection ids to their queues. A first handshake message must pass admit, the replay
 * guard and a responder slot before start_responder runs. The transport must be owned by a
 * shared_ptr, because shared_from_this and weak_from_this are used.
 */
#include "tosk_p2p/transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "tosk_protocol/compress.h"
#include "tosk_protocol/log.h"
#include "tosk_protocol/p2p.h"
#include "tosk_p2p/candidates.h"
#include "tosk_p2p/connection_task.h"
#include "tosk_p2p/crypto/handshake.h"
#include "rx_loop.h"

namespace tosk_p2p {

namespace asio = boost::asio;
namespace log = tosk_protocol::log;
namespace p2p = tosk_protocol::p2p;
using tosk_protocol::ByteView;
using tosk_protocol::Error;
using tosk_protocol::PeerKey;
using tosk_protocol::Result;
using tosk_rt::Task;

Transport::Transport(tosk_rt::Executor ex, tosk_protocol::crypto::X25519Secret static_key, SocketSet sockets,
                     EventSender events, TransportOptions options)
    : ex_(std::move(ex)),
      static_key_(std::move(static_key)),
      sockets_(std::move(sockets)),
      events_(std::move(events)),
      options_(std::move(options)) {
  // Unset hooks get defaults, so later code can call the clock and the key reader directly.
  if (!options_.clock) options_.clock = steady_clock();
  if (!options_.read_initiator_key) options_.read_initiator_key = crypto::noise::read_initiator_key;
  if (!options_.start_conn) options_.start_conn = start_connection;
  const Timings& t = options_.timings;
  // Created with make_shared because ResponderSlots::take calls shared_from_this.
  slots_ = std::make_shared<ResponderSlots>(t.responders_per_key, t.responders_total);
  first_messages_ = std::make_unique<FirstMessageGuard>(t.first_message_memory, t.first_messages_remembered);
}

Result<BoundSockets> Transport::bind_dual(tosk_rt::Executor ex, bool ipv6_only) {
  BoundSockets out;
  // In IPv6-only mode, a failed IPv6 bind is fatal. Otherwise each family is tried on its own, and
  // a failure is only logged.
  if (ipv6_only) {
    auto v6 = bind_v6_only(ex);
    if (!v6) return std::unexpected(std::move(v6.error()).context("IPv6-only mode requested but no IPv6 UDP socket could be bound"));
    out.ipv6 = std::move(*v6);
    return out;
  }
  auto v4 = bind_udp(ex, SockAddr{});
  if (v4) out.ipv4 = std::move(*v4);
  else log::trace("p2p: IPv4 UDP bind failed", {{"error", v4.error().message()}});
  auto v6 = bind_v6_only(ex);
  if (v6) out.ipv6 = std::move(*v6);
  else log::trace("p2p: IPv6 UDP bind failed", {{"error", v6.error().message()}});
  // At least one socket must be bound.
  if (!out.ipv4 && !out.ipv6) return std::unexpected(Error("io", "failed to bind any UDP socket (v4 and v6)"));
  return out;
}

std::pair<std::shared_ptr<Transport>, EventReceiver> Transport::spawn(
    tosk_rt::Executor ex, tosk_protocol::crypto::X25519Secret static_key, std::optional<UdpSocket> ipv4,
    std::optional<UdpSocket> ipv6, TransportOptions options) {
  SocketSet sockets;
  if (ipv4) sockets.ipv4 = std::make_shared<UdpSocket>(std::move(*ipv4));
  if (ipv6) sockets.ipv6 = std::make_shared<UdpSocket>(std::move(*ipv6));
  auto [tx, rx] = make_event_queue(ex);
  auto t = std::make_shared<Transport>(ex, std::move(static_key), sockets, std::move(tx), std::move(options));
  for (const auto& sock : {sockets.ipv4, sockets.ipv6})
    if (sock) asio::co_spawn(asio::make_strand(ex), rx_loop(t, sock), asio::detached);
  return {std::move(t), std::move(rx)};
}

void Transport::connect_candidates(const PeerKey& peer, std::uint64_t conn_id, std::vector<SockAddr> candidates) {
  // After close_all, no new connections start.
  if (closed_.load()) return;
  auto [handle, receiver] = make_conn_queue(ex_);
  // The connection is registered before the task starts, so its inbound datagrams are routed at
  // once. Without a starter, the registration is undone.
  conns_->insert(conn_id, std::move(handle));
  conns_->add_peer(peer, conn_id);
  if (!options_.start_conn) {
    conns_->remove(conn_id, peer, receiver.queue_id());
    return;
  }
  // The connection task receives a strong reference to the transport.
  options_.start_conn(ConnStart{conn_id, peer, std::move(candidates), std::move(receiver), shared_from_this()});
}

void Transport::expect_responder(std::uint64_t conn_id, std::string owner, std::vector<PeerKey> keys,
                                 Duration lifetime, Standing standing) {
  // Returns early when expect refuses. An accepted registration spawns a sweeper.
  if (!registry_.expect(conn_id, std::move(owner), std::move(keys), options_.clock->now(), lifetime, standing)) {
    return;
  }
  asio::co_spawn(asio::make_strand(ex_), sweep_registrations(weak_from_this()), asio::detached);
}

// Each pass takes a strong reference, sweeps expired registrations and reads the next deadline. It
// drops the reference before sleeping, so the transport can be destroyed meanwhile. The loop ends
// when the transport is gone or nothing remains.
Task<void> Transport::sweep_registrations(std::weak_ptr<Transport> weak) {
  for (;;) {
    std::shared_ptr<Clock> clock;
    Duration wait{};
    {
      auto t = weak.lock();
      if (!t) co_return;
      clock = t->options_.clock;
      const Instant now = clock->now();
      const auto next = t->registry_.sweep(now);
      if (!next) co_return;
      // For example, now at 10 s and the next expiry at 12.5 s give a 2.5 s sleep.
      wait = *next - now;
    }
    auto pause = clock->sleep(wait);
    co_await std::move(pause);
  }
}

namespace {
// Sends the same Punch packet to every candidate once per round, then pauses. 5 rounds with 3
// candidates make 15 sends. Its arguments are copies, so it holds no reference to the transport.
Task<void> punch_task(SocketSet sockets, std::shared_ptr<Clock> clock, Timings timings, std::uint64_t conn_id,
                      std::vector<SockAddr> candidates) {
  p2p::Packet packet{conn_id, p2p::Punch{}};
  const tosk_protocol::Bytes bytes = packet.encode();
  const ByteView view(bytes);
  const Duration interval = timings.punch_interval;
  for (std::uint32_t round = 0; round < timings.punch_rounds; ++round) {
    for (const auto& c : candidates) {
      auto send = sockets.send_to(c, view);
      auto sent = co_await std::move(send);
      (void)sent;  // punching is best effort
    }
    auto pause = clock->sleep(interval);
    co_await std::move(pause);
  }
}
}  // namespace

void Transport::punch(std::uint64_t conn_id, std::vector<SockAddr> candidates) {
  asio::co_spawn(asio::make_strand(ex_), punch_task(sockets_, options_.clock, options_.timings, conn_id, std::move(candidates)),
                 asio::detached);
}

bool Transport::send_to_peer(const PeerKey& peer, ByteView payload) {
  auto handle = conns_->cmd_for_peer(peer);
  if (!handle) return false;
  tosk_protocol::Bytes framed;
  // Framing (compression) failures and frames above max_frame_bytes are refused. try_send also
  // returns false when the queue is full.
  if (!tosk_protocol::compress::frame(payload, framed)) return false;
  if (framed.size() > max_frame_bytes) return false;
  return handle->try_send(std::move(framed));
}

void Transport::close_all() {
  // The flag is set first, so connect_candidates and start_responder refuse new work while handles
  // are dropped.
  closed_.store(true);
  conns_->drop_all_handles();
}

bool Transport::has_conn(const PeerKey& peer) const { return conns_->cmd_for_peer(peer).has_value(); }

bool Transport::has_session(const PeerKey& peer) const { return conns_->session_for_peer(peer); }

std::optional<SockAddr> Transport::v4_local() const { return sockets_.ipv4 ? sockets_.ipv4->local() : std::nullopt; }
std::optional<SockAddr> Transport::v6_local() const { return sockets_.ipv6 ? sockets_.ipv6->local() : std::nullopt; }

std::vector<SockAddr> Transport::local_candidates() const { return stun::local_candidates(v4_local(), v6_local()); }

bool Transport::ipv6_reachable() const {
  const auto c = local_candidates();
  return std::any_of(c.begin(), c.end(), [](const SockAddr& a) { return a.v6(); });
}

probe::ProbeContext Transport::probe_context() const {
  return probe::ProbeContext{sockets_, pending_, options_.clock, options_.timings};
}

Task<std::vector<SockAddr>> Transport::reflexive_addrs(std::vector<SockAddr> servers) {
  // Only IPv4 servers are probed. Repeated answers keep their first-seen order.
  std::erase_if(servers, [](const SockAddr& s) { return s.v6(); });
  auto all = probe::probe_all(probe_context(), std::move(servers));
  auto answers = co_await std::move(all);
  std::vector<SockAddr> out;
  for (auto& a : answers)
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  co_return out;
}

Task<NatClass> Transport::classify_nat(std::vector<SockAddr> servers) {
  auto v4 = probe::dedup_v4_servers(servers);
  if (v4.empty()) co_return NatClass::unknown;
  auto probes = probe::probe_reflexive(probe_context(), std::move(v4));
  auto answers = co_await std::move(probes);
  std::vector<IpAddr> local_v4;
  for (const auto& c : local_candidates())
    if (!c.v6()) local_v4.push_back(c.ip);
  std::optional<std::uint16_t> port;
  // The local IPv4 port lets classify_from_reflexive detect an unmapped, open address.
  if (auto l = v4_local()) port = l->port;
  co_return probe::classify_from_reflexive(answers, local_v4, port);
}

void Transport::on_datagram(ByteView datagram, const SockAddr& from, ReadBudget& budget) {
  if (tosk_protocol::stun::is_stun(datagram)) {
    // A STUN datagram that does not parse as a binding response is dropped.
    if (auto r = tosk_protocol::stun::parse_binding_response(datagram)) pending_->fulfil(r->txid, to_sock_addr(r->mapped));
    return;
  }
  auto packet = p2p::Packet::decode(datagram);
  if (!packet) return;
  // A known connection id takes priority over any new-handshake handling.
  if (auto handle = conns_->get(packet->conn_id)) {
    // A connection that cannot keep up loses the datagram; the sender retries.
    handle->try_inbound(conn::Inbound{from, std::move(*packet)});
    return;
  }
  const auto* hs = std::get_if<p2p::Handshake>(&packet->body);
  // Only a first handshake message (step 0) can start a responder.
  if (!hs || hs->step != 0) return;
  auto initiator = admit(packet->conn_id, hs->payload, budget);
  if (!initiator) return;
  // The replay guard comes after admit, so only messages from accepted keys occupy its memory.
  if (!first_messages_->admit(hs->payload, packet->conn_id, options_.clock->now())) {
    log::debug("p2p: replayed first handshake message refused", {{"conn_id", packet->conn_id}});
    return;
  }
  // The slot token travels with the connection, and the slot is freed when the token is dropped.
  auto slot = slots_->take(*initiator);
  if (!slot) {
    log::debug("p2p: responder limit reached, first message dropped", {{"conn_id", packet->conn_id}});
    return;
  }
  start_responder(packet->conn_id, from, std::move(*packet), std::move(slot));
}

std::optional<PeerKey> Transport::admit(std::uint64_t conn_id, ByteView message, ReadBudget& budget) {
  const auto& read = options_.read_initiator_key;
  if (!read) return std::nullopt;
  const Instant now = options_.clock->now();
  // Registered connection ids skip the budget but accept only the listed keys.
  if (auto keys = registry_.keys_for(conn_id, now)) {
    auto initiator = read(static_key_, message);
    if (!initiator || !key_among(*initiator, *keys)) return std::nullopt;
    return initiator;
  }
  // Each read costs two key agreements: strangers get only a few per second.
  if (!budget.take(now)) return std::nullopt;
  auto initiator = read(static_key_, message);
  // Unregistered initiators must also pass the known_key check. Without that check, they are
  // refused.
  if (!initiator || !options_.known_key || !options_.known_key(*initiator)) return std::nullopt;
  return initiator;
}

void Transport::start_responder(std::uint64_t conn_id, const SockAddr& from, p2p::Packet packet,
                                std::shared_ptr<void> slot) {
  if (closed_.load()) return;
  auto [handle, receiver] = make_conn_queue(ex_);
  // insert_new fails when the id is already taken.
  if (!conns_->insert_new(conn_id, handle)) {
    // The other socket's loop admitted the same id first.
    if (auto other = conns_->get(conn_id)) other->try_inbound(conn::Inbound{from, std::move(packet)});
    return;
  }
  // The registration is consumed once a responder owns the id.
  registry_.forget(conn_id);
  if (!options_.start_conn) {
    // Without a starter the entry is removed. The slot is freed when `slot` goes out of scope.
    conns_->remove(conn_id, std::nullopt, handle.queue_id());
    return;
  }
  // The first packet is queued before start_conn, so it is waiting when the connection task
  // starts.
  handle.try_inbound(conn::Inbound{from, std::move(packet)});
  options_.start_conn(
      ConnStart{conn_id, std::nullopt, {from}, std::move(receiver), shared_from_this(), std::move(slot)});
}

}  // namespace tosk_p2p
