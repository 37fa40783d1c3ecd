// Offers and answers through the relay, and this device's candidates.
// An offer admits only keys we know for the nick, or those the relay lists
// for it (first_contact.cpp), and a peer's list of addresses makes us punch
// at most a few routable hosts, once per conn id: an offer must not aim our
// UDP at arbitrary hosts.
#include <algorithm>

#include <fmt/format.h>

#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/tunnel/p2p.h"
#include "tosk_mesh/room/host.h"
#include "tosk_p2p/candidates.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::tunnel {

namespace log = tosk_protocol::log;
namespace client = tosk_protocol::signaling::client;
using tosk_protocol::Signal;
using tosk_protocol::signaling::ClientMsg;

namespace {

std::string join(const std::vector<std::string>& texts) { return fmt::format("{}", fmt::join(texts, ", ")); }

std::vector<std::string> texts_of(const std::vector<SockAddr>& addrs) {
  std::vector<std::string> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) out.push_back(a.to_string());
  return out;
}

std::uint64_t age(std::uint64_t then, std::uint64_t now) { return now > then ? now - then : 0; }

}  // namespace

std::vector<SockAddr> parse_candidates(const std::vector<std::string>& texts) {
  std::vector<SockAddr> out;
  for (const auto& t : texts) {
    if (auto a = SockAddr::parse(t)) out.push_back(*a);
  }
  return out;
}

std::vector<SockAddr> peer_candidates(const std::vector<std::string>& texts) {
  std::vector<SockAddr> out;
  for (const auto& a : parse_candidates(texts)) {
    if (out.size() == max_peer_candidates) break;
    if (a.port != 0 && tosk_p2p::stun::is_routable(a.ip)) out.push_back(a);
  }
  return out;
}

bool predial_fresh(std::optional<std::int64_t> recorded_ms, std::int64_t now_ms) {
  if (!recorded_ms) return false;
  const std::int64_t elapsed = now_ms > *recorded_ms ? now_ms - *recorded_ms : 0;
  return elapsed < predial_window_ms;
}

void P2pTunnels::mark_dialled(const PeerKey& key, std::uint64_t conn_id) {
  establishing.with(key, [&](Establishing* e) {
    if (e != nullptr && e->conn_id == conn_id) e->dialled = true;
  });
}

std::optional<Establishing> P2pTunnels::end_dialled_attempt(const PeerKey& key, std::uint64_t conn_id) {
  std::optional<Establishing> out;
  (void)establishing.retain(key, [&](Establishing& e) {
    if (e.conn_id != conn_id || !e.dialled) return true;
    out = std::move(e);
    return false;
  });
  return out;
}

bool cache_fresh(std::uint64_t gathered_ms, std::uint64_t now_ms) {
  return age(gathered_ms, now_ms) < candidate_cache_ms;
}

ClientMsg dm_signal(std::string nick, Signal signal) {
  return ClientMsg(client::SignalToNick{std::move(nick), std::move(signal)});
}

rt::Task<void> send_signal(std::shared_ptr<state::DaemonState> st, Signal signal, std::string nick,
                           std::optional<PeerKey> key) {
  ClientMsg msg = key ? ClientMsg(client::SignalToDevice{std::move(nick), *key, std::move(signal)})
                      : dm_signal(std::move(nick), std::move(signal));
  (void)co_await st->enqueue(std::move(msg));
}

std::vector<PeerKey> admissible_keys(const state::DaemonState& st, const std::string& nick) {
  // For a verified contact that is its verified key alone: a routing key
  // beside it may be one a relay slipped in.
  return st.peer_keys_for_nick(nick);
}

rt::Task<std::vector<std::string>> P2pTunnels::gather_candidates(std::shared_ptr<state::DaemonState>) {
  const std::uint64_t noted = tosk_mesh::host::now_ms();
  auto locking = cache_mu_.lock();
  auto guard = co_await std::move(locking);
  if (cache_ && cache_fresh(cache_->second, noted)) co_return cache_->first;
  auto addrs = transport->local_candidates();
  auto servers = co_await stun_servers();
  auto probing = transport->reflexive_addrs(std::move(servers));
  auto reflexive = co_await std::move(probing);
  for (const auto& r : reflexive) {
    if (std::find(addrs.begin(), addrs.end(), r) == addrs.end()) addrs.push_back(r);
  }
  tosk_p2p::stun::prioritize_lan(addrs);
  auto texts = texts_of(addrs);
  cache_.emplace(texts, noted);
  co_return texts;
}

rt::Task<void> P2pTunnels::offer(std::shared_ptr<state::DaemonState> st, PeerKey key, std::string nick,
                                 std::uint64_t conn_id, std::vector<std::string> candidates) {
  if (auto c = st->contacts.get(nick)) {
    const auto now = static_cast<std::int64_t>(tosk_mesh::host::now_ms());
    if (predial_fresh(c->last_direct_ok_ts, now)) {
      auto addrs = parse_candidates(c->endpoints);
      if (!addrs.empty()) {
        log::debug("p2p: speculative pre-dial from cached endpoint", {{"nick", nick}, {"conn_id", conn_id}});
        transport->connect_candidates(key, conn_id, std::move(addrs));
      }
    }
  }
  const std::string listed = join(candidates);
  log::debug("p2p: sending offer", {{"nick", nick}, {"conn_id", conn_id}, {"candidates", listed}});
  Signal signal(tosk_protocol::signal_kind::Offer{conn_id, std::move(candidates)});
  co_await send_signal(st, std::move(signal), std::move(nick), key);
}

rt::Task<void> P2pTunnels::on_offer(std::shared_ptr<state::DaemonState> st, std::string from, std::uint64_t conn_id,
                                    std::vector<std::string> candidates, std::optional<PeerKey> key) {
  auto keys = admissible_keys(*st, from);
  if (keys.empty()) {
    // A first contact: the relay says who the nick is, off this pump.
    if (auto self = st->tunnels.get()) answer_stranger_later(st, *self, std::move(from), conn_id, std::move(candidates));
    co_return;
  }
  if (key) nicks.insert(*key, from);
  co_await answer_offer(st, std::move(from), conn_id, std::move(candidates), std::move(keys));
}

rt::Task<void> P2pTunnels::answer_offer(std::shared_ptr<state::DaemonState> st, std::string from,
                                        std::uint64_t conn_id, std::vector<std::string> candidates,
                                        std::vector<PeerKey> keys) {
  // Registered before anything goes out: the offerer's handshake may beat
  // our answer here.
  const auto standing = st->contacts.contains(from) ? tosk_p2p::Standing::contact : tosk_p2p::Standing::stranger;
  transport->expect_responder(conn_id, from, std::move(keys), responder_window, standing);
  auto ours = co_await gather_candidates(st);
  auto theirs = peer_candidates(candidates);
  const std::string our_list = join(ours);
  const std::string their_list = join(texts_of(theirs));
  log::debug("p2p: received offer, sending answer",
             {{"from", from}, {"conn_id", conn_id}, {"our_candidates", our_list}, {"their_candidates", their_list}});
  // By nick: whichever device of the nick offered hears it.
  Signal answer(tosk_protocol::signal_kind::Answer{conn_id, std::move(ours)});
  co_await send_signal(st, std::move(answer), from, std::nullopt);
  if (!theirs.empty() && first_punch(conn_id)) transport->punch(conn_id, std::move(theirs));
}

rt::Task<void> P2pTunnels::on_answer(std::shared_ptr<state::DaemonState> st, std::string from, std::uint64_t conn_id,
                                     std::vector<std::string> candidates, std::optional<PeerKey> key) {
  if (!key) key = st->peer_key_for_nick(from);
  if (!key) {
    st->remote_faults.warn("P2pAnswer from unknown peer key", {{"nick", from}});
    co_return;
  }
  const auto attempt = establishing.get(*key);
  if (!attempt || attempt->conn_id != conn_id) {
    log::debug("P2pAnswer with no matching offer; ignoring", {{"nick", from}});
    co_return;
  }
  if (transport->has_session(*key)) {
    log::debug("p2p: answer arrived but pre-dial already established; skipping", {{"nick", from}});
    co_return;
  }
  auto addrs = peer_candidates(candidates);
  const auto remembered = parse_candidates(st->cached_endpoints(from));
  // A pre-dial still in its handshake toward an address the peer names
  // again is left to finish. One toward an address the peer no longer names
  // (it restarted since) never reached it: this dial takes its place.
  if (transport->has_conn(*key) && std::any_of(remembered.begin(), remembered.end(), [&](const SockAddr& a) {
        return std::find(addrs.begin(), addrs.end(), a) != addrs.end();
      })) {
    log::debug("p2p: answer names the address the pre-dial is trying; letting it finish", {{"nick", from}});
    mark_dialled(*key, conn_id);
    co_return;
  }
  for (const auto& a : remembered) {
    if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
  }
  if (addrs.empty()) {
    // Nothing to dial will ever come for this attempt (a peer without UDP
    // answers so): it fails now, not at the sweeper's give-up.
    log::warn("P2pAnswer had no usable candidates", {{"nick", from}});
    if (auto failed = establishing.erase(*key)) give_up_attempt(st, *this, *key, std::move(*failed));
    co_return;
  }
  mark_dialled(*key, conn_id);
  const std::string listed = join(texts_of(addrs));
  log::debug("p2p: received answer, connecting", {{"from", from}, {"conn_id", conn_id}, {"candidates", listed}});
  if (first_punch(conn_id)) transport->punch(conn_id, addrs);
  transport->connect_candidates(*key, conn_id, std::move(addrs));
}

rt::Task<void> on_signal(std::shared_ptr<state::DaemonState> st, std::string from, Signal signal) {
  auto tunnels = st->tunnels.get();
  if (!tunnels) {
    // No tunnels here (no UDP, or none wanted): an answer naming no address
    // tells the offerer at once, and its message takes the relay now rather
    // than after its attempt runs out. It admits and punches nothing, and
    // goes only to a nick we hold a key for: the answers wait in the relay
    // outbox, which a stranger's flood of offers must not fill.
    auto* o = signal.get_if<tosk_protocol::signal_kind::Offer>();
    if (o != nullptr && st->peer_key_for_nick(from)) {
      Signal none(tosk_protocol::signal_kind::Answer{o->conn_id, {}});
      co_await send_signal(st, std::move(none), std::move(from), std::nullopt);
    }
    co_return;
  }
  auto t = *tunnels;
  const auto key = st->peer_key_for_nick(from);
  if (auto* o = signal.get_if<tosk_protocol::signal_kind::Offer>()) {
    co_await t->on_offer(st, std::move(from), o->conn_id, std::move(o->candidates), key);
  } else if (auto* a = signal.get_if<tosk_protocol::signal_kind::Answer>()) {
    co_await t->on_answer(st, std::move(from), a->conn_id, std::move(a->candidates), key);
  }
}

}  // namespace tosk_daemon::tunnel
