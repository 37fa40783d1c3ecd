// One peer message from a tunnel: endpoint hints here, file kinds to the
// file transfer, everything else through the event reactor.
#include "tosk_daemon/react/apply.h"
#include "tosk_daemon/react/peer.h"
#include "tosk_daemon/react/snapshot.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/tunnel/file_transfer.h"
#include "tosk_daemon/tunnel/inbound_effects.h"
#include "tosk_daemon/tunnel/p2p.h"
#include "tosk_mesh/room/host.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::tunnel {

namespace log = tosk_protocol::log;
namespace peer = tosk_protocol::peer;
namespace fx = react::effect::fx;
using react::effect::Effects;

// Puts the bookkeeping effects first, so they are applied before whatever the reactor derives from
// the message. NotePeerSeen is added only when the sender's key is known, and TouchPeer is added
// as well only for a chat in a Dm room.
react::effect::Effects inbound_effects(std::int64_t now_ms, const react::snapshot::ClientSnapshot& snap,
                                       const std::string& nick, const std::optional<PeerKey>& key,
                                       peer::PeerMessage msg, state::RepeatedFaults& faults) {
  Effects out;
  if (key) {
    out.push_back(fx::NotePeerSeen{*key, now_ms});
    if (const auto* chat = msg.get_if<peer::msg::Chat>(); chat && chat->room.is<peer::wire_room::Dm>()) {
      out.push_back(fx::TouchPeer{nick, *key});
    }
  }
  // The reactor always gets the message, key or no key, and it is marked as arriving over p2p.
  auto reduced =
      react::react_peer_message(now_ms, snap, nick, std::move(msg), key, tosk_protocol::TransportKind::p2p, faults);
  for (auto& e : reduced) out.push_back(std::move(e));
  return out;
}

// The message's room is captured from state, if it has one, so the reactor can see it. Each effect
// is then applied and awaited in turn, so later effects apply on top of earlier ones.
rt::Task<void> hand_to_reactor(std::shared_ptr<state::DaemonState> st, std::string nick, std::optional<PeerKey> key,
                               peer::PeerMessage msg) {
  const auto now = static_cast<std::int64_t>(tosk_mesh::host::now_ms());
  react::snapshot::ClientSnapshot snap;
  if (auto room = react::consensus_hash(msg)) {
    std::vector<tosk_protocol::RendezvousHash> keys{*room};
    auto capturing = react::snapshot::ClientSnapshot::capture_for(st, std::move(keys));
    snap = co_await std::move(capturing);
  } else {
    // Messages with no consensus room get a snapshot that captures no room.
    snap = react::snapshot::ClientSnapshot::minimal(*st);
  }
  auto effects = inbound_effects(now, snap, nick, key, std::move(msg), st->remote_faults);
  for (auto& e : effects) {
    auto applying = react::apply_effect(st, std::move(e));
    co_await std::move(applying);
  }
}

namespace {

// A hint counts only about the sending tunnel's own nick, and only with
// routable endpoints: no peer plants addresses for another contact.
void take_hint(state::DaemonState& st, const std::string& nick, const std::optional<PeerKey>& key,
               const peer::msg::PeerHint& hint) {
  // Without a key, the tunnel's sender is unknown and the hint is dropped.
  if (!key) return;
  const auto hinted = st.nick_for_hash(hint.nick_hash);
  // The hint is dropped if its nick hash resolves to no nick or to a nick other than the tunnel's.
  if (!hinted || *hinted != nick) return;
  for (const auto& a : peer_candidates(hint.endpoints)) st.record_hinted_endpoint(nick, a.to_string());
}

// These seven kinds are the file transfer's. A new file message kind missing from this list would
// go to the reactor instead.
bool is_file_kind(const peer::PeerMessage& msg) {
  return msg.is<peer::msg::FileOffer>() || msg.is<peer::msg::FileChunk>() || msg.is<peer::msg::FileDone>() ||
         msg.is<peer::msg::FileCancel>() || msg.is<peer::msg::FileAccept>() || msg.is<peer::msg::FileAck>() ||
         msg.is<peer::msg::FileReject>();
}

}  // namespace

rt::Task<void> react_inbound(std::shared_ptr<state::DaemonState> st, std::string nick, std::optional<PeerKey> key,
                             peer::PeerMessage msg) {
  // Hints are consumed here and never reach the reactor.
  if (const auto* hint = msg.get_if<peer::msg::PeerHint>()) {
    take_hint(*st, nick, key, *hint);
    co_return;
  }
  if (is_file_kind(msg)) {
    // Transfers answer to a key: without one there is nobody to check.
    if (!key) co_return;
    auto handling = route_file_message(st, std::move(nick), *key, std::move(msg));
    co_await std::move(handling);
    co_return;
  }
  // Everything else goes to the reactor, including messages from a tunnel without a key.
  co_await hand_to_reactor(st, std::move(nick), key, std::move(msg));
}

}  // namespace tosk_daemon::tunnel
