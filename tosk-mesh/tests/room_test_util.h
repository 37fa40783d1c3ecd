// Signed room events for tests: fixed members with keys from fixed seeds.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tosk_protocol/crypto/ed25519.h"
#include "tosk_protocol/crypto/secret.h"
#include "tosk_protocol/room_event.h"
#include "tosk_protocol/roster.h"

namespace tosk_test {

namespace rk = tosk_protocol::room_event_kind;

// Every byte is set to fill, so distinct fills give distinct, reproducible rooms.
inline tosk_protocol::RendezvousHash room_key(std::uint8_t fill) {
  tosk_protocol::RendezvousHash r;
  r.bytes.fill(fill);
  return r;
}

inline tosk_protocol::PeerKey peer_key(std::uint8_t fill) {
  tosk_protocol::PeerKey k;
  k.bytes.fill(fill);
  return k;
}

// A member: a signing key from a fixed seed, a nick and a peer key.
struct Member {
  // Derived from a seed that is one byte repeated, so the same seed always signs with the same
  // key.
  tosk_protocol::crypto::Ed25519SigningKey key;
  std::string nick;
  tosk_protocol::PeerKey peer;

  // The peer key uses the same fill byte as the seed, so Member::make(n).peer equals peer_key(n).
  static Member make(std::uint8_t seed, std::string nick) {
    tosk_protocol::crypto::Secret<32> s;
    for (auto& b : s.mut_view()) b = seed;
    return Member{tosk_protocol::crypto::Ed25519SigningKey::from_seed(s), std::move(nick),
                  peer_key(seed)};
  }

  tosk_protocol::RoomEvent sign(const tosk_protocol::RendezvousHash& room,
                                std::vector<tosk_protocol::EventId> parents,
                                tosk_protocol::TimestampMs ts, tosk_protocol::RoomEventKind kind,
                                std::string as_nick = {}) const {
    // An empty as_nick falls back to the member's own nick, so a caller cannot sign with an empty
    // nick this way.
    return tosk_protocol::RoomEvent::sign(room, std::move(parents), ts,
                                          as_nick.empty() ? nick : std::move(as_nick),
                                          std::move(kind), key);
  }
  tosk_protocol::RoomEvent created(const tosk_protocol::RendezvousHash& room,
                                   tosk_protocol::TimestampMs ts = 1000) const {
    // A Created event has no parents and names this member's peer, so it starts a room's graph.
    return sign(room, {}, ts, rk::Created{peer});
  }
  tosk_protocol::RoomEvent joined(const tosk_protocol::RendezvousHash& room,
                                  std::vector<tosk_protocol::EventId> parents,
                                  tosk_protocol::TimestampMs ts = 2000) const {
    return sign(room, std::move(parents), ts, rk::Joined{peer});
  }
  tosk_protocol::RoomEvent says(const tosk_protocol::RendezvousHash& room,
                                std::vector<tosk_protocol::EventId> parents,
                                tosk_protocol::TimestampMs ts, std::string text) const {
    return sign(room, std::move(parents), ts, rk::Message{std::move(text)});
  }
  tosk_protocol::PeerRecord record(tosk_protocol::TimestampSecs ts = 0) const {
    // The record pairs the member's nick and peer with the given time, zero by default.
    return {tosk_protocol::Nick::from_stored(nick), peer, ts};
  }
};

}  // namespace tosk_test
