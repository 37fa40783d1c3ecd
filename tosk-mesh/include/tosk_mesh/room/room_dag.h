// One private room's history in memory: a graph of signed room events, each
// naming the events it follows. The graph decides which events the room
// accepts (signature, room, membership), holds back events whose parents have
// not arrived (at most 512) and releases them when the parents come, and
// answers what synchronisation asks: the heads, which of a peer's heads are
// unknown, which events a peer lacks, one total order of the history and one
// hash naming the current state.
//
// No input or output, no locks: not thread-safe. The owner (the room store)
// serialises every call; the read-only calls may share a const graph.
// Pointers it hands out stay valid until the graph is moved or dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tosk_mesh/room/dag_outcome.h"
#include "tosk_protocol/crypto/blake3.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/room_event.h"
#include "tosk_protocol/roster.h"
#include "tosk_protocol/time.h"

namespace tosk_mesh::dag {

using tosk_protocol::PeerRecord;
using tosk_protocol::RoomEvent;
using SignKey = tosk_protocol::ByteArray<32>;

inline constexpr std::size_t pending_limit = 512;
inline constexpr std::string_view root_hash_tag = "tosk-room-root-v1";

// Who an accepted Created or Joined event says a signing key belongs to.
struct MemberBinding {
  std::string nick;
  tosk_protocol::PeerKey peer_key;
  friend bool operator==(const MemberBinding&, const MemberBinding&) = default;
};

struct PendingEvent {
  RoomEvent event;
  tosk_protocol::TimestampMs received_ms = 0;  // kept with the event; no rule reads it
};

// Ids and keys come from peers, so the maps hash them with a per-graph random
// key: nobody can pick values that pile into one bucket.
struct KeyedBytesHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const tosk_protocol::ByteArray<32>& v) const noexcept;
};

class RoomDag {
 public:
  explicit RoomDag(const tosk_protocol::RendezvousHash& room);

  // Verifies the event, then accepts it, parks it until its parents arrive,
  // or refuses it; every outcome is a value. `roster` (possibly empty, in
  // roster order) is checked against the peer keys of Created and Joined
  // events. A refused event leaves the graph unchanged. A released waiting
  // event that fails the membership rules is dropped without trace.
  InsertOutcome insert(RoomEvent event, std::span<const PeerRecord> roster,
                       tosk_protocol::TimestampMs now_ms);

  // The accepted event with that id, or null.
  const RoomEvent* get(const EventId& id) const;
  // Ascending; empty only while nothing is accepted.
  std::vector<EventId> heads() const;
  // The given ids that are neither accepted nor waiting, in the given order
  // (repeats kept).
  std::vector<EventId> unknown_heads(std::span<const EventId> ids) const;
  // Every accepted event reachable from `wanted` (themselves included) and
  // not from `have`, parents first, in `linearize` order. Ids not accepted
  // contribute nothing.
  std::vector<const RoomEvent*> missing_closure(std::span<const EventId> wanted,
                                                std::span<const EventId> have) const;
  // Every accepted event once, each after its parents; among events ready at
  // the same time the smallest (ts, signing key, id) first. Every member with
  // the same events gets the same order.
  std::vector<const RoomEvent*> linearize() const;
  // BLAKE3 over "tosk-room-root-v1" and the ascending head ids.
  tosk_protocol::crypto::Blake3Hash root_hash() const;

  // Who wrote an accepted event, for anything shown or stored from it. A
  // Message, Left or Destroyed event keeps its signed `sender_nick` (members
  // must agree on ids and heads), but the nick that counts is the one its
  // signing key is bound to: nobody can speak as another member.
  std::string_view author(const RoomEvent& event) const;

  const tosk_protocol::RendezvousHash& room() const { return room_; }
  std::size_t size() const { return events_.size(); }
  std::size_t pending_count() const { return pending_.size(); }
  bool is_pending(const EventId& id) const { return pending_.contains(id); }
  const std::optional<EventId>& genesis() const { return genesis_; }
  // The binding of a signing key, or null.
  const MemberBinding* member(const SignKey& sign_key) const;
  // How many signing keys are bound to `binding`: more than one means a
  // member's nick and peer key were claimed by another key as well.
  std::size_t keys_bound_to(const MemberBinding& binding) const;

 private:
  template <class V>
  using Map = std::unordered_map<tosk_protocol::ByteArray<32>, V, KeyedBytesHash>;

  using Entry = std::pair<const EventId, RoomEvent>;

  std::vector<const Entry*> linearize_entries() const;
  std::optional<DagReject> check_acceptable(const RoomEvent& event, const EventId& id,
                                            std::span<const PeerRecord> roster) const;
  void accept(RoomEvent event, const EventId& id);
  std::vector<EventId> missing_parents(const RoomEvent& event) const;
  Map<bool> ancestor_closure(std::span<const EventId> ids) const;
  // Accepts or drops waiting events whose parents are all accepted now,
  // until none is left; appends the accepted ids to `accepted`.
  void cascade(std::span<const PeerRecord> roster, std::vector<EventId>& accepted);

  tosk_protocol::RendezvousHash room_;
  KeyedBytesHash hash_;
  Map<RoomEvent> events_;
  Map<std::vector<EventId>> children_;
  Map<MemberBinding> members_;
  Map<PendingEvent> pending_;
  std::set<EventId> heads_;
  std::optional<EventId> genesis_;
};

}  // namespace tosk_mesh::dag
