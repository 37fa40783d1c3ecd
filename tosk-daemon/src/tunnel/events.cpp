// The tunnel event loop: one task takes every tunnel event in order and
// awaits its handler before the next.
#include <fmt/format.h>

#include "tosk_daemon/outgoing/outgoing.h"
#include "tosk_daemon/rooms/rooms_sync.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/tunnel/file_transfer.h"
#include "tosk_daemon/tunnel/p2p.h"
#include "tosk_platform/hex.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::tunnel {

namespace log = tosk_protocol::log;
namespace peer = tosk_protocol::peer;
using tosk_protocol::TransportKind;
using tosk_protocol::wire::WireEvent;
using tosk_protocol::wire::payloads::SystemNotice;

std::string display_nick(const state::DaemonState& st, const PeerKey& key) {
  // A contact's key is that contact's, whatever nick a tunnel to it was
  // opened under.
  if (auto n = st.contact_for_key(key)) return *n;
  if (auto t = st.tunnels.get()) {
    if (auto n = (*t)->nicks.get(key); n && st.speaks_for(*n, key)) return *n;
  }
  if (auto n = st.nick_for_peer_key(key)) return *n;
  return tosk_platform::hex::short_fingerprint(key.bytes);
}

rt::Task<void> deliver_inbound(std::shared_ptr<state::DaemonState> st, PeerKey key, Bytes payload) {
  auto msg = tosk_protocol::decode<peer::PeerMessage>(payload);
  if (!msg) {
    st->remote_faults.warn("tunnel: bad PeerMessage payload",
                           {{"error", std::string(tosk_protocol::display(msg.error()))}});
    co_return;
  }
  std::string nick = display_nick(*st, key);
  co_await react_inbound(st, std::move(nick), key, std::move(*msg));
}

rt::Task<void> handle_closed(std::shared_ptr<state::DaemonState> st, PeerKey key,
                             std::optional<tosk_p2p::conn::CloseReason> reason, std::uint64_t conn_id) {
  // Another connection to the key still lives (simultaneous offers, a
  // failed pre-dial beside a live dial, a restarted peer's old one): the
  // peer is reachable, so nothing is failed, relayed or announced.
  if (auto t = st->tunnels.get(); t && (*t)->transport->has_conn(key)) co_return;
  const std::string nick = display_nick(*st, key);
  const std::string why = reason ? fmt::format(" (reason: {})", tosk_p2p::conn::text(*reason)) : std::string();
  st->publish_relayed(WireEvent(WireEvent::System{SystemNotice{"p2p_closed", fmt::format("direct tunnel to {} closed{}", nick, why)}}),
                      nick, TransportKind::p2p);

  // Offers still out go through the relay, or end where the user finds them.
  end_sends_to(st, nick, SendEnd::tunnel_closed);

  // A dial of our attempt that gave up after its answer: the attempt has
  // failed now, not at the sweeper's give-up, and what waited on it goes.
  if (auto t = st->tunnels.get()) {
    if (auto failed = (*t)->end_dialled_attempt(key, conn_id)) give_up_attempt(st, **t, key, std::move(*failed));
  }

  // Sent into the tunnel or waiting behind its attempt, and not
  // acknowledged: the relay carries them now, in a task of their own so
  // that no other peer's tunnel events wait for this one's look-ups.
  const std::string what = fmt::format("direct tunnel to {} closed", nick);
  outgoing::tunnel_ended(st, nick, [nick, what](state::DaemonState& s, const std::optional<state::EndReport>& r) {
    outgoing::tell_relayed(s, nick, what, r);
  });
}

rt::Task<void> handle_established(std::shared_ptr<state::DaemonState> st, PeerKey key, std::optional<SockAddr> addr) {
  auto tunnels = st->tunnels.get();
  if (!tunnels) co_return;
  auto t = *tunnels;
  // Whoever dialled: the peer is reachable, and what was held for it goes.
  outgoing::tunnel_up(st, key);
  // A new tunnel may be to a daemon that forgot what the last one showed it.
  (void)st->relay_acks_shown.erase(key);
  auto attempt = t->establishing.erase(key);
  // The peer dialled us, or the attempt was swept: nothing of ours waits.
  if (!attempt) co_return;
  for (const auto& payload : attempt->queued) (void)t->transport->send_to_peer(key, payload);
  const std::string& nick = attempt->nick;
  if (addr) {
    st->record_direct_endpoint(nick, addr->to_string());
    st->touch_peer(nick, key);
  }
  // No endpoint gossip: telling every peer where this one is would leak
  // its location to them all.
  std::vector<std::pair<state::transfers::TransferId, std::uint64_t>> resumes;
  st->transfers.for_each([&](const state::transfers::TransferId& id, const state::transfers::TransferEntry& e) {
    // Only the sender's own key resumes: another device of the nick has no
    // such transfer.
    if (const auto* r = std::get_if<state::transfers::TransferEntry::Receiving>(&e.value);
        r && r->peer == nick && r->peer_key == key) {
      resumes.emplace_back(id, r->done_bytes);
    }
  });
  for (const auto& [id, done] : resumes) {
    const peer::PeerMessage accept(peer::msg::FileAccept{id, done});
    const Bytes encoded = tosk_protocol::encode(accept);
    (void)t->transport->send_to_peer(key, encoded);
    log::debug("file transfer: sending resume accept",
               {{"nick", nick}, {"tid", tosk_protocol::hex::encode(id)}, {"resume_from", done}});
  }
  auto heads = rooms_sync::send_heads_to_peer(st, nick);
  co_await std::move(heads);
}

rt::Task<rt::TaskKind> run_tunnel_events(std::shared_ptr<state::DaemonState> st, tosk_p2p::EventReceiver events) {
  for (;;) {
    auto next = events.recv();
    auto ev = co_await std::move(next);
    if (!ev) co_return rt::TaskKind::critical("tunnel_events");
    if (auto* m = std::get_if<tosk_p2p::tunnel_event::Message>(&*ev)) {
      co_await deliver_inbound(st, m->peer, std::move(m->payload));
    } else if (auto* c = std::get_if<tosk_p2p::tunnel_event::Closed>(&*ev)) {
      if (c->peer) co_await handle_closed(st, *c->peer, c->reason, c->conn_id);
    } else if (auto* e = std::get_if<tosk_p2p::tunnel_event::Established>(&*ev)) {
      co_await handle_established(st, e->peer, e->addr);
    }
  }
}

}  // namespace tosk_daemon::tunnel
