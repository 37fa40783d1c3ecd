// The one door for sending a peer message over a tunnel: straight into a
// connection, behind an attempt under way, or a new attempt with an offer.
#include <algorithm>

#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/tunnel/p2p.h"
#include "tosk_mesh/room/host.h"
#include "tosk_p2p/candidates.h"
#include "tosk_protocol/compress.h"
#include "tosk_protocol/crypto/random.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::tunnel {

namespace {

// Conn ids travel through the relay and admit a peer's first handshake:
// drawn from the secure source, never guessable from earlier ones.
std::uint64_t random_conn_id() {
  std::uint64_t id = 0;
  tosk_protocol::crypto::random_fill(std::span(reinterpret_cast<std::uint8_t*>(&id), sizeof id));
  return id;
}

// Whether the payload fits one tunnel frame; checked before anything is
// queued, as a frame too large would be lost at tunnel-up.
bool fits_frame(const Bytes& payload) {
  tosk_protocol::Bytes framed;
  if (!tosk_protocol::compress::frame(payload, framed)) return false;
  return framed.size() <= tosk_p2p::max_frame_bytes;
}

}  // namespace

bool offers_a_route(const std::vector<std::string>& candidates) {
  const auto addrs = parse_candidates(candidates);
  return std::any_of(addrs.begin(), addrs.end(),
                     [](const SockAddr& a) { return a.port != 0 && tosk_p2p::stun::is_routable(a.ip); });
}

rt::Task<TunnelSend> P2pTunnels::try_send_inner(std::shared_ptr<state::DaemonState> st, PeerKey key,
                                                std::string nick, Bytes payload, bool queue) {
  // A roster or a whois may list this very device under its own nick: an
  // offer to it would only come back to us and end in a false "unreachable".
  if (key == st->our_peer_key()) co_return TunnelSend::NotSent;
  // Nor to a key that cannot speak for the nick (a roster's or a whois's
  // word): a verified contact is reached on its verified device only.
  if (!st->speaks_for(nick, key)) co_return TunnelSend::NotSent;
  nicks.insert(key, nick);
  if (!fits_frame(payload)) co_return TunnelSend::NotSent;
  if (transport->has_session(key)) {
    co_return transport->send_to_peer(key, payload) ? TunnelSend::Sent : TunnelSend::NotSent;
  }
  // Appends behind an attempt under way; false when there is none. Its
  // payloads go whichever of its dials comes up.
  auto join = [&](bool may_queue) {
    return establishing.with(key, [&](Establishing* e) {
      if (e == nullptr) return false;
      if (may_queue) e->queued.push_back(payload);
      return true;
    });
  };
  if (join(queue)) co_return queue ? TunnelSend::Queued : TunnelSend::NotSent;
  // A connection still in its handshake (the peer's dial): the payload
  // waits inside it and is lost if the handshake gives up, so it is queued,
  // never sent.
  if (transport->has_conn(key)) {
    co_return queue && transport->send_to_peer(key, payload) ? TunnelSend::Queued : TunnelSend::NotSent;
  }

  const std::uint64_t conn_id = random_conn_id();
  auto gathering = gather_candidates(st);
  auto candidates = co_await std::move(gathering);
  // Nothing the peer could reach us at: an attempt would only wait for the
  // sweeper's give-up, so the caller takes the relay now.
  if (!offers_a_route(candidates)) {
    tosk_protocol::log::debug("p2p: no routable candidate to offer; no attempt", {{"nick", nick}});
    co_return TunnelSend::NotSent;
  }
  Establishing fresh{conn_id, tosk_mesh::host::now_ms(), {}, candidates, nick};
  if (queue) fresh.queued.push_back(payload);
  // Another send may have started an attempt while we gathered: that one
  // stands, and this payload joins it.
  if (!establishing.insert_if_absent(key, std::move(fresh))) {
    if (join(queue)) co_return queue ? TunnelSend::Queued : TunnelSend::NotSent;
    // It came up and went meanwhile: one more try through the connection.
    if (transport->has_session(key) && transport->send_to_peer(key, payload)) co_return TunnelSend::Sent;
    co_return TunnelSend::NotSent;
  }
  co_await offer(st, key, std::move(nick), conn_id, std::move(candidates));
  co_return queue ? TunnelSend::Queued : TunnelSend::NotSent;
}

rt::Task<TunnelSend> P2pTunnels::try_send_strict(std::shared_ptr<state::DaemonState> st, PeerKey key,
                                                 std::string nick, Bytes payload) {
  return try_send_inner(std::move(st), key, std::move(nick), std::move(payload), true);
}

bool has_live_tunnel(const state::DaemonState& st, const std::string& nick) {
  const auto key = st.peer_key_for_nick(nick);
  if (!key) return false;
  auto tunnels = st.tunnels.get();
  if (!tunnels) return false;
  return (*tunnels)->transport->has_conn(*key);
}

}  // namespace tosk_daemon::tunnel
