// Watching over the tunnels as a whole: the give-up of a failed attempt
// (after 20 s, or at once when its answer named no usable address), the one
// NAT probe per run and the network diagnosis.
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/outgoing/outgoing.h"
#include "tosk_daemon/tunnel/file_transfer.h"
#include "tosk_daemon/tunnel/p2p.h"
#include "tosk_mesh/room/host.h"
#include "tosk_p2p/candidates.h"
#include "tosk_platform/hex.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::tunnel {

namespace log = tosk_protocol::log;
namespace asio = boost::asio;
using tosk_protocol::wire::WireEvent;
using tosk_protocol::wire::payloads::SystemNotice;

namespace {

std::vector<std::string> texts_of_addrs(const std::vector<SockAddr>& addrs) {
  std::vector<std::string> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) out.push_back(a.to_string());
  return out;
}

// Empty unless the probe has classified the NAT as symmetric. The text is appended to the
// unreachable notice.
std::string nat_remark(P2pTunnels& t) {
  const auto nat = t.nat.get();
  if (!nat || *nat != NatClass::symmetric) return {};
  if (t.transport->ipv6_reachable()) return " (symmetric NAT; IPv6 available locally but peer may lack it)";
  return " (symmetric NAT/CGNAT with no IPv6 — direct P2P requires either a cone/open peer or both sides having "
         "IPv6)";
}

}  // namespace

// Only keys are collected, so the attempts are erased outside the map's iteration. The age is
// clamped to 0 if the clock reads earlier than the attempt's start.
std::vector<PeerKey> stuck_attempts(const P2pTunnels& t, std::uint64_t now_ms) {
  std::vector<PeerKey> out;
  t.establishing.for_each([&](const PeerKey& key, const Establishing& e) {
    const std::uint64_t age = now_ms > e.started_ms ? now_ms - e.started_ms : 0;
    if (age >= attempt_limit_ms) out.push_back(key);
  });
  return out;
}

// The attempt must already be out of the establishing map; both callers erase it first. The nick
// comes from the name map, or else from the key's short fingerprint. The key is marked unreachable
// first. The notice is published only when the relay report reaches the callback.
void give_up_attempt(std::shared_ptr<state::DaemonState> st, P2pTunnels& t, const PeerKey& key,
                     Establishing attempt) {
  outgoing::mark_unreachable(*st, key);
  std::string nick = t.nicks.get(key).value_or(tosk_platform::hex::short_fingerprint(key.bytes));
  // Offers still out go through the relay, or end where the user finds them.
  end_sends_to(st, nick, SendEnd::unreachable);
  // The notice waits for the relaying, which runs on its own: a slow relay
  // holds up neither the sweep nor the relay pump that saw the answer.
  const std::string remark = nat_remark(t);
  const std::string tried = fmt::format("{}", fmt::join(attempt.candidates, ", "));
  outgoing::tunnel_ended(
      st, nick, [nick, remark, tried](state::DaemonState& s, const std::optional<state::EndReport>& r) {
        s.publish_own(WireEvent(WireEvent::System{SystemNotice{
            "p2p_unreachable",
            fmt::format("couldn't reach {} directly{}{}; tried: {}", nick, outgoing::relay_part(nick, r), remark,
                        tried)}}));
      });
}

void sweep_stuck_handshakes(std::shared_ptr<state::DaemonState> st, std::uint64_t now_ms) {
  auto tunnels = st->tunnels.get();
  if (!tunnels) return;
  auto t = *tunnels;
  for (const auto& key : stuck_attempts(*t, now_ms)) {
    // An attempt that on_answer already ended makes erase return nothing, so it is never given up
    // twice.
    auto attempt = t->establishing.erase(key);
    if (!attempt) continue;
    give_up_attempt(st, *t, key, std::move(*attempt));
  }
}

// Ticks run on a fixed 5 s schedule counted from the start, and the first tick is immediate.
// Nothing is swept until the tunnels exist. After each sweep, nicks are forgotten for keys that
// have neither a connection nor an attempt.
rt::Task<void> run_fallback_sweeper(std::shared_ptr<state::DaemonState> st) {
  asio::steady_timer timer(st->executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    auto waiting = timer.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
    next += std::chrono::seconds(5);
    if (!st->tunnels.is_set()) continue;
    sweep_stuck_handshakes(st, tosk_mesh::host::now_ms());
    if (auto t = st->tunnels.get()) {
      auto& tunnels = **t;
      tunnels.nicks.forget_idle(std::chrono::steady_clock::now(), [&](const PeerKey& key) {
        return tunnels.transport->has_conn(key) || tunnels.establishing.contains(key);
      });
    }
    // A long sweep does not make ticks pile up.
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
  }
}

// Runs once per start. It waits for the STUN servers, classifies the NAT against them and stores
// the result, which nat_remark later reads.
rt::Task<rt::TaskKind> run_nat_probe(std::shared_ptr<state::DaemonState> st) {
  auto tunnels = st->tunnels.get();
  if (!tunnels) co_return rt::TaskKind::one_shot("nat_probe");
  auto t = *tunnels;
  auto servers = co_await t->stun_servers();
  auto classifying = t->transport->classify_nat(std::move(servers));
  const NatClass nat = co_await std::move(classifying);
  (void)t->nat.set(nat);
  log::info("p2p network reachability",
            {{"nat", tosk_protocol::text(nat)}, {"ipv6_reachable", t->transport->ipv6_reachable()}});
  co_return rt::TaskKind::one_shot("nat_probe");
}

std::string diag_verdict(NatClass nat, bool ipv6_reachable) { return tosk_protocol::net_verdict(ipv6_reachable, nat); }

// Probes afresh on every call rather than using stored results. The reflexive addresses and the
// NAT class are both measured against the same server list, and the stored NAT class is updated
// too.
rt::Task<tosk_protocol::NetDiagResponse> P2pTunnels::diagnostics() {
  tosk_protocol::NetDiagResponse out;
  const auto local = transport->local_candidates();
  out.local_candidates = texts_of_addrs(local);
  out.lan_candidates = texts_of_addrs(tosk_p2p::stun::lan_candidates(local));
  auto servers = co_await stun_servers();
  auto probing = transport->reflexive_addrs(servers);
  auto reflexive = co_await std::move(probing);
  out.reflexive_candidates = texts_of_addrs(reflexive);
  auto classifying = transport->classify_nat(std::move(servers));
  const NatClass nat_now = co_await std::move(classifying);
  (void)nat.set(nat_now);
  out.nat = std::string(tosk_protocol::text(nat_now));
  out.ipv6_reachable = transport->ipv6_reachable();
  out.verdict = diag_verdict(nat_now, out.ipv6_reachable);
  if (auto a = transport->v4_local()) out.udp_v4 = a->to_string();
  if (auto a = transport->v6_local()) out.udp_v6 = a->to_string();
  co_return out;
}

}  // namespace tosk_daemon::tunnel
