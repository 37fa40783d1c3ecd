#include "tosk_p2p/probe.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "tosk_protocol/crypto/random.h"
#include "tosk_rt/oneshot.h"

namespace tosk_p2p {

namespace asio = boost::asio;
namespace pstun = tosk_protocol::stun;
using tosk_rt::Task;
using tosk_rt::use_tuple;

struct PendingProbes::Slot {
  tosk_rt::Oneshot<SockAddr>::Sender sender;
};

std::size_t TxIdHash::operator()(const pstun::TxId& id) const {
  std::size_t h = 0;
  std::memcpy(&h, id.data(), sizeof h);
  return h;
}

bool PendingProbes::fulfil(const pstun::TxId& id, const SockAddr& mapped) {
  auto slot = map_.erase(id);
  if (!slot) return false;
  (*slot)->sender.send(mapped);  // a waiter already gone is no matter
  return true;
}

void PendingProbes::insert(const pstun::TxId& id, std::shared_ptr<Slot> slot) { map_.insert(id, std::move(slot)); }

void PendingProbes::remove(const pstun::TxId& id) { map_.erase(id); }

SockAddr to_sock_addr(const pstun::Endpoint& ep) {
  SockAddr a;
  if (const auto* v4 = std::get_if<pstun::Ipv4Endpoint>(&ep)) {
    std::copy(v4->addr.begin(), v4->addr.end(), a.ip.bytes.begin());
    a.port = v4->port;
    return a;
  }
  const auto& v6 = std::get<pstun::Ipv6Endpoint>(ep);
  a.ip.v6 = true;
  std::copy(v6.addr.begin(), v6.addr.end(), a.ip.bytes.begin());
  a.port = v6.port;
  return a;
}

namespace probe {

namespace {

// Waits for the slot or the clock, whichever first: the value, or none.
Task<std::optional<std::optional<SockAddr>>> wait_answer(tosk_rt::Oneshot<SockAddr>::Receiver& rx, Clock& clock,
                                                         Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto answer = rx.recv();
  auto timer = clock.sleep(limit);
  auto r = co_await (std::move(answer) || std::move(timer));
  if (r.index() == 1) co_return std::nullopt;  // time is up
  co_return std::get<0>(std::move(r));
}

}  // namespace

Task<std::optional<SockAddr>> reflexive_probe(ProbeContext ctx, SockAddr server) {
  if (!(server.v6() ? ctx.sockets.ipv6 : ctx.sockets.ipv4)) co_return std::nullopt;
  pstun::TxId id;
  tosk_protocol::crypto::random_fill(id);
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = tosk_rt::Oneshot<SockAddr>::make(ex);
  auto slot = std::make_shared<PendingProbes::Slot>();
  slot->sender = std::move(tx);
  ctx.pending->insert(id, std::move(slot));
  const auto request = pstun::encode_binding_request(id);
  const tosk_protocol::ByteView request_view(request);
  const Duration wait = ctx.timings.probe_wait;

  for (std::uint32_t attempt = 0; attempt < ctx.timings.probe_attempts; ++attempt) {
    auto send = ctx.sockets.send_to(server, request_view);
    auto sent = co_await std::move(send);
    (void)sent;  // a failed send is one more silent attempt
    auto answer = wait_answer(rx, *ctx.clock, wait);
    auto got = co_await std::move(answer);
    if (!got) continue;
    ctx.pending->remove(id);
    co_return *got;  // an answer, or none when the slot was dropped
  }
  ctx.pending->remove(id);
  co_return std::nullopt;
}

std::vector<SockAddr> dedup_v4_servers(const std::vector<SockAddr>& servers) {
  std::vector<SockAddr> out;
  for (const auto& s : servers)
    if (!s.v6() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  return out;
}

Task<std::vector<SockAddr>> probe_all(ProbeContext ctx, std::vector<SockAddr> servers) {
  auto ex = co_await asio::this_coro::executor;
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<SockAddr>)>;
  auto done = std::make_shared<Done>(ex, std::max<std::size_t>(servers.size(), 1));
  for (const auto& server : servers) {
    asio::co_spawn(ex, reflexive_probe(ctx, server),
                   [done](std::exception_ptr e, std::optional<SockAddr> got) {
                     // A probe that failed counts as one without an answer.
                     done->try_send(boost::system::error_code{}, e ? std::nullopt : std::move(got));
                   });
  }
  std::vector<SockAddr> out;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto [ec, got] = co_await done->async_receive(use_tuple);
    if (ec) break;
    if (got) out.push_back(*got);
  }
  co_return out;
}

Task<std::vector<SockAddr>> probe_reflexive(ProbeContext ctx, std::vector<SockAddr> servers) {
  if (servers.size() > 3) servers.resize(3);
  auto all = probe_all(std::move(ctx), std::move(servers));
  co_return co_await std::move(all);
}

NatClass classify_from_reflexive(const std::vector<SockAddr>& answers, const std::vector<IpAddr>& local_v4,
                                 std::optional<std::uint16_t> v4_port) {
  if (answers.empty()) return NatClass::unknown;
  for (const auto& a : answers) {
    const bool local = std::find(local_v4.begin(), local_v4.end(), a.ip) != local_v4.end();
    if (local && v4_port && *v4_port == a.port) return NatClass::open;
  }
  if (answers.size() == 1) return NatClass::unknown;
  const bool same = std::all_of(answers.begin(), answers.end(), [&](const SockAddr& a) { return a == answers[0]; });
  return same ? NatClass::cone : NatClass::symmetric;
}

}  // namespace probe
}  // namespace tosk_p2p
