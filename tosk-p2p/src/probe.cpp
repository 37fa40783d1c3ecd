/*
 * Sends STUN binding probes to learn reflexive addresses. reflexive_probe registers a Slot in
 * PendingProbes under a random transaction id and sends the request up to probe_attempts times,
 * waiting probe_wait after each send. When a response arrives, Transport::on_datagram calls
 * fulfil, which removes the id and stores the mapped address in the slot. probe_all runs probes
 * concurrently and gathers their results through a channel, and classify_from_reflexive turns the
 * answers into a NatClass.
 */
#include "tosk_p2p/probe.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "tosk_protocol/crypto/random.h"
#include <mutex>

namespace tosk_p2p {

namespace asio = boost::asio;
namespace pstun = tosk_protocol::stun;
using tosk_rt::Task;
using tosk_rt::use_tuple;

// The answer is kept in the slot itself, not handed to a waiting receive:
// an answer landing just as the wait times out must still be seen by the
// next look, or the transaction (already forgotten) could never end well.
struct PendingProbes::Slot {
  // A wake buffer of one means put never blocks, and one unread wake-up is kept.
  explicit Slot(tosk_rt::Executor ex) : wake(std::move(ex), 1) {}
  std::mutex mu;
  std::optional<SockAddr> answer;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;

  void put(const SockAddr& a) {
    {
      std::lock_guard lock(mu);
      // The first answer wins. Later answers for the same slot are ignored.
      if (!answer) answer = a;
    }
    // try_send fails harmlessly when a wake-up is already buffered.
    wake.try_send(boost::system::error_code{});
  }
  std::optional<SockAddr> get() {
    std::lock_guard lock(mu);
    return answer;
  }
};

std::size_t TxIdHash::operator()(const pstun::TxId& id) const {
  std::size_t h = 0;
  // Transaction ids are random, so their first bytes suffice as a hash.
  std::memcpy(&h, id.data(), sizeof h);
  return h;
}

bool PendingProbes::fulfil(const pstun::TxId& id, const SockAddr& mapped) {
  // Erasing before delivery means a duplicate response for the same id finds nothing and returns
  // false.
  auto slot = map_.erase(id);
  if (!slot) return false;
  (*slot)->put(mapped);  // a waiter already gone is no matter
  return true;
}

void PendingProbes::insert(const pstun::TxId& id, std::shared_ptr<Slot> slot) { map_.insert(id, std::move(slot)); }

void PendingProbes::remove(const pstun::TxId& id) { map_.erase(id); }

SockAddr to_sock_addr(const pstun::Endpoint& ep) {
  SockAddr a;
  // An IPv4 address occupies the first four bytes.
  if (const auto* v4 = std::get_if<pstun::Ipv4Endpoint>(&ep)) {
    std::copy(v4->addr.begin(), v4->addr.end(), a.ip.bytes.begin());
    a.port = v4->port;
    return a;
  }
  // Anything not IPv4 is taken as IPv6. std::get throws if the variant holds something else.
  const auto& v6 = std::get<pstun::Ipv6Endpoint>(ep);
  a.ip.v6 = true;
  std::copy(v6.addr.begin(), v6.addr.end(), a.ip.bytes.begin());
  a.port = v6.port;
  return a;
}

namespace probe {

namespace {

// Waits for an answer or the clock, whichever first; the answer, if any.
Task<std::optional<SockAddr>> wait_answer(PendingProbes::Slot& slot, Clock& clock, Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  // An answer that arrived late during an earlier attempt is returned without waiting again.
  if (auto a = slot.get()) co_return a;
  auto woken = slot.wake.async_receive(use_tuple);
  auto timer = clock.sleep(limit);
  // Whichever operation finishes first cancels the other. The result is ignored because the slot
  // is read again below.
  auto r = co_await (std::move(woken) || std::move(timer));
  (void)r;
  // Re-reading catches an answer that landed just as the timer fired.
  co_return slot.get();
}

}  // namespace

Task<std::optional<SockAddr>> reflexive_probe(ProbeContext ctx, SockAddr server) {
  // With no socket for the server's family, the probe ends without sending anything.
  if (!(server.v6() ? ctx.sockets.ipv6 : ctx.sockets.ipv4)) co_return std::nullopt;
  pstun::TxId id;
  tosk_protocol::crypto::random_fill(id);
  auto ex = co_await asio::this_coro::executor;
  // The slot is shared with PendingProbes so that fulfil can reach it from the receive loop.
  auto slot = std::make_shared<PendingProbes::Slot>(ex);
  ctx.pending->insert(id, slot);
  const auto request = pstun::encode_binding_request(id);
  const tosk_protocol::ByteView request_view(request);
  const Duration wait = ctx.timings.probe_wait;

  // Every attempt resends the same request and id, so a late answer to any attempt counts. With 3
  // attempts and a 500 ms wait, the probe gives up after about 1.5 s plus send time.
  for (std::uint32_t attempt = 0; attempt < ctx.timings.probe_attempts; ++attempt) {
    auto send = ctx.sockets.send_to(server, request_view);
    auto sent = co_await std::move(send);
    (void)sent;  // a failed send is one more silent attempt
    auto answer = wait_answer(*slot, *ctx.clock, wait);
    auto got = co_await std::move(answer);
    if (!got) continue;
    ctx.pending->remove(id);
    co_return got;
  }
  // Removing the id after giving up makes a later answer miss, and fulfil returns false.
  ctx.pending->remove(id);
  co_return std::nullopt;
}

// Keeps only IPv4 servers, first occurrence first, and drops repeats.
std::vector<SockAddr> dedup_v4_servers(const std::vector<SockAddr>& servers) {
  std::vector<SockAddr> out;
  for (const auto& s : servers)
    if (!s.v6() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  return out;
}

Task<std::vector<SockAddr>> probe_all(ProbeContext ctx, std::vector<SockAddr> servers) {
  auto ex = co_await asio::this_coro::executor;
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<SockAddr>)>;
  // Capacity of at least one per server lets every completion's try_send succeed without waiting.
  // The max with 1 avoids an unbuffered channel when servers is empty.
  auto done = std::make_shared<Done>(ex, std::max<std::size_t>(servers.size(), 1));
  for (const auto& server : servers) {
    // The completion handler holds `done`, so the channel outlives this coroutine if needed.
    asio::co_spawn(ex, reflexive_probe(ctx, server),
                   [done](std::exception_ptr e, std::optional<SockAddr> got) {
                     // A probe that failed counts as one without an answer.
                     done->try_send(boost::system::error_code{}, e ? std::nullopt : std::move(got));
                   });
  }
  std::vector<SockAddr> out;
  // Waits for exactly one result per server. The output follows completion order, not server
  // order.
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto [ec, got] = co_await done->async_receive(use_tuple);
    if (ec) break;
    if (got) out.push_back(*got);
  }
  co_return out;
}

Task<std::vector<SockAddr>> probe_reflexive(ProbeContext ctx, std::vector<SockAddr> servers) {
  // At most the first three servers are probed.
  if (servers.size() > 3) servers.resize(3);
  auto all = probe_all(std::move(ctx), std::move(servers));
  co_return co_await std::move(all);
}

NatClass classify_from_reflexive(const std::vector<SockAddr>& answers, const std::vector<IpAddr>& local_v4,
                                 std::optional<std::uint16_t> v4_port) {
  if (answers.empty()) return NatClass::unknown;
  for (const auto& a : answers) {
    const bool local = std::find(local_v4.begin(), local_v4.end(), a.ip) != local_v4.end();
    // A mapped address equal to a local IPv4 address and the local port shows no translation, so
    // the class is open.
    if (local && v4_port && *v4_port == a.port) return NatClass::open;
  }
  // One answer cannot tell cone from symmetric.
  if (answers.size() == 1) return NatClass::unknown;
  // For example, mapped ports 40000 and 40000 on the same IP give cone, while 40000 and 40012 give
  // symmetric.
  const bool same = std::all_of(answers.begin(), answers.end(), [&](const SockAddr& a) { return a == answers[0]; });
  return same ? NatClass::cone : NatClass::symmetric;
}

}  // namespace probe
}  // namespace tosk_p2p
