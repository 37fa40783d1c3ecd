/*
 * Handles private-room rendezvous: reserving a random room hash, joining and leaving its peer
 * list, fetching that list, and relaying a sealed cast frame to one device. Peer lists live in
 * `World::rendezvous`, keyed by hash. A join or leave pushes the whole updated list to every
 * member, while a peers query answers only the asker. Reserving records nothing, so any hash can
 * be joined whether it was reserved or not. `rendezvous` dispatches on the message type and
 * returns nullopt for other areas' messages.
 */
#include <openssl/rand.h>

#include <algorithm>

#include "ops/ops.h"
#include "tosk_protocol/time.h"

namespace tosk_standin::ops {

namespace server = tosk_protocol::signaling::server;
using tosk_protocol::Nick;
using tosk_protocol::PeerRecord;
using tosk_protocol::ProtocolErrorCode;
using tosk_protocol::RendezvousHash;

namespace {

// Every member hears the current list, once per nick, unasked.
void push_peers(World& w, const RendezvousHash& hash, const std::vector<PeerRecord>& peers) {
  // A nick listed with several devices is told once. The pushed message carries no op id, since
  // nobody asked for it.
  std::set<std::string, std::less<>> told;
  for (const auto& p : peers) {
    if (!told.insert(p.nick.str()).second) continue;
    w.pushes.push_back(Push{p.nick.str(), ServerMsg(server::RendezvousPeers{std::nullopt, hash, peers})});
  }
}

Replies reserve(std::optional<OpId> op) {
  RendezvousHash hash;
  do {
    // A random-source failure is answered as DbError. A draw equal to the default-constructed hash
    // is drawn again, so a reserved hash never equals that value.
    if (RAND_bytes(hash.bytes.data(), static_cast<int>(hash.bytes.size())) != 1) {
      return op_result(op, ProtocolErrorCode::DbError);
    }
  } while (hash == RendezvousHash{});
  return {ServerMsg(server::RendezvousReserved{op, hash})};
}

Replies join(World& w, LinkInfo& link, std::optional<OpId> op, const client::RendezvousJoin& m) {
  // The relay vouches for nick and key: only the device this link said
  // hello with may register.
  if (!link.device) return op_result(op, ProtocolErrorCode::NoHello);
  // A link may register only the key it said hello with, not another device's key.
  if (*link.device != m.peer_key) return op_result(op, ProtocolErrorCode::NotPermitted);
  // `operator[]` creates an empty list for a hash nobody has joined yet.
  auto& peers = w.rendezvous[m.hash];
  const bool known = std::any_of(peers.begin(), peers.end(), [&](const PeerRecord& p) {
    return p.nick.str() == *link.nick && p.peer_key == m.peer_key;
  });
  if (!known) peers.push_back(PeerRecord{Nick::from_stored(*link.nick), m.peer_key, tosk_protocol::now_secs()});
  push_peers(w, m.hash, peers);
  return op_result(op);
}

Replies peers(World& w, std::optional<OpId> op, const client::RendezvousPeers& m) {
  std::vector<PeerRecord> list;
  // An unknown hash is answered with an empty list, not an error.
  if (auto it = w.rendezvous.find(m.hash); it != w.rendezvous.end()) list = it->second;
  return {ServerMsg(server::RendezvousPeers{op, m.hash, std::move(list)})};
}

Replies leave(World& w, LinkInfo& link, std::optional<OpId> op, const client::RendezvousLeave& m) {
  auto it = w.rendezvous.find(m.hash);
  if (it == w.rendezvous.end()) return op_result(op);
  auto& list = it->second;
  const auto removed = std::erase_if(list, [&](const PeerRecord& p) {
    // A link with a device removes only that device's record; a link without one removes every
    // record of its nick.
    return p.nick.str() == *link.nick && (!link.device || p.peer_key == *link.device);
  });
  // Members are told only when something was removed, and the leaver is no longer listed, so it
  // gets no push.
  if (removed > 0) push_peers(w, m.hash, list);
  // The last leave drops the hash entirely, and a later peers query returns an empty list.
  if (list.empty()) w.rendezvous.erase(it);
  return op_result(op);
}

// A room frame goes only to a device that is online now; nothing is kept.
Replies cast(World& w, LinkInfo& link, std::optional<OpId> op, const client::RelayCastToDevice& m) {
  auto nick = Nick::try_new(m.to);
  if (!nick) return op_result(op, ProtocolErrorCode::BadNick);
  // An unknown nick, an unknown device and an offline device all get plain success, so the sender
  // cannot tell a dropped frame from a delivered one.
  if (w.find(nick->str()) == nullptr) return op_result(op);
  Device* d = w.account(nick->str()).device(m.device_key);
  if (d != nullptr && d->links > 0) {
    server::RelayCastRecv recv{Nick::from_stored(*link.nick), m.sealed, tosk_protocol::now_secs()};
    w.pushes.push_back(Push{nick->str(), ServerMsg(std::move(recv)), d->key});
  }
  return op_result(op);
}

}  // namespace

std::optional<Replies> rendezvous(World& w, LinkInfo& link, std::optional<OpId> op, const ClientMsg& m) {
  if (m.is<client::RendezvousReserve>()) return reserve(op);
  if (const auto* j = m.get_if<client::RendezvousJoin>()) return join(w, link, op, *j);
  if (const auto* p = m.get_if<client::RendezvousPeers>()) return peers(w, op, *p);
  if (const auto* l = m.get_if<client::RendezvousLeave>()) return leave(w, link, op, *l);
  if (const auto* c = m.get_if<client::RelayCastToDevice>()) return cast(w, link, op, *c);
  return std::nullopt;
}

}  // namespace tosk_standin::ops
