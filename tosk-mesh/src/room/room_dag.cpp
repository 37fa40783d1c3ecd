/*
 * Keeps a room's accepted events keyed by id, together with child links, the current heads, the
 * genesis id and sign-key-to-member bindings. It also holds a bounded buffer of events whose
 * parents are not all known yet. insert verifies an event, parks it while parents are missing, and
 * otherwise checks it against the genesis and membership rules before accepting it. Each
 * acceptance then releases any parked events that became ready. linearize orders all events
 * parents first, breaking ties by timestamp, signer key and id, and missing_closure uses that
 * order to hand out the ancestors another peer lacks. Every map hashes with one per-instance
 * random seed.
 */
#include "tosk_mesh/room/room_dag.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "tosk_protocol/crypto/random.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/log.h"

namespace tosk_mesh::dag {
namespace {

namespace kind = tosk_protocol::room_event_kind;

// Total order of events that are ready together.
auto order_key(const RoomEvent& e, const EventId& id) {
  return std::tie(e.ts, e.sender_sign_key, id);
}

// Created and Joined are the only kinds that bind a sign key to a nick and peer key.
bool binds_member(const RoomEvent& e) {
  return e.kind.is<kind::Created>() || e.kind.is<kind::Joined>();
}

// The peer key a Created or Joined event carries.
const tosk_protocol::PeerKey* carried_key(const RoomEvent& e) {
  if (const auto* c = e.kind.get_if<kind::Created>()) return &c->peer_key;
  if (const auto* j = e.kind.get_if<kind::Joined>()) return &j->peer_key;
  return nullptr;
}

}  // namespace

// Only the first 16 of the 32 bytes feed the hash, mixed with the instance seed, so ids equal in
// those bytes share a bucket.
std::size_t KeyedBytesHash::operator()(const tosk_protocol::ByteArray<32>& v) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, v.data(), 8);
  std::memcpy(&b, v.data() + 8, 8);
  // splitmix64 finaliser over key-mixed words.
  std::uint64_t x = a ^ seed;
  x ^= (b + 0x9e3779b97f4a7c15ull + (x << 6) + (x >> 2));
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return static_cast<std::size_t>(x ^ (x >> 31));
}

// The seed is drawn once from random bytes and shared by all four maps and by the indegree map in
// linearize_entries; the maps start with no buckets.
RoomDag::RoomDag(const tosk_protocol::RendezvousHash& room)
    : room_(room),
      hash_{[] {
        std::uint64_t s = 0;
        auto bytes = tosk_protocol::crypto::random_array<8>();
        std::memcpy(&s, bytes.data(), 8);
        return s;
      }()},
      events_(0, hash_),
      children_(0, hash_),
      members_(0, hash_),
      pending_(0, hash_) {}

// Steps run in a fixed order: signature first, so a bad event reports Invalid, then the room, then
// a duplicate check against both accepted and parked events.
InsertOutcome RoomDag::insert(RoomEvent event, std::span<const PeerRecord> roster,
                              tosk_protocol::TimestampMs now_ms) {
  auto verified = event.verify();
  if (!verified) return outcome::Rejected{DagReject::invalid(verified.error())};
  const EventId id = *verified;
  if (event.room != room_) return outcome::Rejected{DagReject::of(DagRejectKind::WrongRoom)};
  if (events_.contains(id) || pending_.contains(id)) return outcome::Duplicate{};

  // A parked event gets no membership check now; that check runs only when cascade releases it,
  // and a refusal there leaves no outcome.
  if (auto missing = missing_parents(event); !missing.empty()) {
    // The limit counts parked events only; once it is full, new orphans are refused while events
    // whose parents are all known still go through.
    if (pending_.size() >= pending_limit) {
      return outcome::Rejected{DagReject::of(DagRejectKind::PendingBufferFull)};
    }
    pending_.emplace(id, PendingEvent{std::move(event), now_ms});
    return outcome::Pending{std::move(missing)};
  }

  if (auto refused = check_acceptable(event, id, roster)) return outcome::Rejected{*refused};
  accept(std::move(event), id);
  std::vector<EventId> accepted{id};
  // Accepting may make parked events ready; cascade appends each one it accepts after id, so
  // Accepted lists ids in acceptance order.
  cascade(roster, accepted);
  return outcome::Accepted{std::move(accepted)};
}

// Each pass scans the whole buffer for the best ready event and accepts it, until none is ready;
// releasing k events costs k full scans. The roster given to insert is used for every released
// event.
void RoomDag::cascade(std::span<const PeerRecord> roster, std::vector<EventId>& accepted) {
  for (;;) {
    // Among the ready waiting events, membership bindings go first so a
    // message released together with its author's Joined is not dropped;
    // then the linearize order, so the outcome does not depend on hashing.
    const std::pair<const EventId, PendingEvent>* best = nullptr;
    for (const auto& entry : pending_) {
      const auto& parents = entry.second.event.parents;
      if (!std::all_of(parents.begin(), parents.end(),
                       [&](const EventId& p) { return events_.contains(p); })) {
        continue;
      }
      if (best == nullptr) {
        best = &entry;
        continue;
      }
      const RoomEvent& e = entry.second.event;
      const RoomEvent& b = best->second.event;
      const bool eb = binds_member(e);
      const bool bb = binds_member(b);
      // Example: with a ready Joined and a ready message of an earlier timestamp, the Joined wins
      // because binding beats the order key; two messages fall back to (ts, signer key, id).
      if (eb != bb ? eb : order_key(e, entry.first) < order_key(b, best->first)) best = &entry;
    }
    if (best == nullptr) return;
    const EventId id = best->first;
    // Extracting before the check means a refused event leaves the buffer for good and is never
    // retried.
    auto node = pending_.extract(id);
    RoomEvent event = std::move(node.mapped().event);
    if (check_acceptable(event, id, roster)) continue;  // dropped without trace
    accept(std::move(event), id);
    accepted.push_back(id);
  }
}

// Returns the reason to refuse, or nothing when the event may be accepted.
std::optional<DagReject> RoomDag::check_acceptable(const RoomEvent& event, const EventId& id,
                                                   std::span<const PeerRecord> roster) const {
  // Any Created passes while no genesis is known; after that, only the genesis id itself.
  if (event.kind.is<kind::Created>() && genesis_ && *genesis_ != id) {
    return DagReject::of(DagRejectKind::SecondGenesis);
  }
  // A binding event needs no prior membership. It is refused only when the first roster entry with
  // the sender's nick carries another peer key, so an empty roster, as on replay, never refuses
  // it.
  if (const auto* key = carried_key(event)) {
    auto it = std::find_if(roster.begin(), roster.end(),
                           [&](const PeerRecord& r) { return r.nick.str() == event.sender_nick; });
    if (it != roster.end() && it->peer_key != *key) {
      return DagReject::of(DagRejectKind::KeyContradictsRoster);
    }
    return std::nullopt;
  }
  // Every other kind needs its signer already bound by an accepted Created or Joined.
  if (!members_.contains(event.sender_sign_key)) {
    return DagReject::of(DagRejectKind::NoMembershipAncestor);
  }
  return std::nullopt;
}

// Links each parent to the new id and moves the head set forward: parents stop being heads and the
// new id becomes one. Erasing a parent that was not a head does nothing.
void RoomDag::accept(RoomEvent event, const EventId& id) {
  for (const auto& parent : event.parents) {
    children_[parent].push_back(id);
    heads_.erase(parent);
  }
  heads_.insert(id);
  // check_acceptable has already refused any other Created, so genesis_ keeps the first genesis
  // id.
  if (event.kind.is<kind::Created>()) genesis_ = id;
  if (const auto* key = carried_key(event)) {
    // A later binding of the same sign key replaces the earlier one.
    members_.insert_or_assign(event.sender_sign_key, MemberBinding{event.sender_nick, *key});
  } else if (const auto* bound = member(event.sender_sign_key);
             bound != nullptr && bound->nick != event.sender_nick) {
    // Kept so every member reaches the same heads; read out under the bound nick.
    tosk_protocol::log::warn("room event names another nick than its signer's binding",
                             {{"room", room_.to_hex()},
                              {"event", tosk_protocol::hex::encode(id)},
                              {"claimed_nick", event.sender_nick},
                              {"bound_nick", bound->nick}});
  }
  // The event is moved in last because the binding and the warning above still read from it.
  events_.emplace(id, std::move(event));
}

std::vector<EventId> RoomDag::missing_parents(const RoomEvent& event) const {
  std::vector<EventId> out;
  for (const auto& p : event.parents) {
    if (!events_.contains(p)) out.push_back(p);
  }
  return out;
}

const RoomEvent* RoomDag::get(const EventId& id) const {
  auto it = events_.find(id);
  return it == events_.end() ? nullptr : &it->second;
}

const MemberBinding* RoomDag::member(const SignKey& sign_key) const {
  auto it = members_.find(sign_key);
  return it == members_.end() ? nullptr : &it->second;
}

// Counts sign keys whose binding equals the given one, by a linear scan over all bindings.
std::size_t RoomDag::keys_bound_to(const MemberBinding& binding) const {
  std::size_t n = 0;
  for (const auto& [key, bound] : members_) n += bound == binding ? 1 : 0;
  return n;
}

// Binding events report the nick they claim; any other event shows under its signer's bound nick,
// or its claimed nick when the signer has no binding.
std::string_view RoomDag::author(const RoomEvent& event) const {
  if (!binds_member(event)) {
    if (const auto* bound = member(event.sender_sign_key)) return bound->nick;
  }
  return event.sender_nick;
}

std::vector<EventId> RoomDag::heads() const { return {heads_.begin(), heads_.end()}; }

std::vector<EventId> RoomDag::unknown_heads(std::span<const EventId> ids) const {
  std::vector<EventId> out;
  for (const auto& id : ids) {
    if (!events_.contains(id) && !pending_.contains(id)) out.push_back(id);
  }
  return out;
}

// Hashes a tag followed by each head id in the iteration order of heads_; an empty graph hashes
// the tag alone.
tosk_protocol::crypto::Blake3Hash RoomDag::root_hash() const {
  tosk_protocol::crypto::Blake3 h;
  h.update(root_hash_tag);
  for (const auto& id : heads_) h.update(id);
  return h.finalize();
}

std::vector<const RoomEvent*> RoomDag::linearize() const {
  std::vector<const RoomEvent*> out;
  out.reserve(events_.size());
  for (const Entry* e : linearize_entries()) out.push_back(&e->second);
  return out;
}

// A topological sort. Events with no parents seed a min-heap on (ts, signer key, id). Each pop
// releases the children whose last parent was just emitted, so every event follows all its parents
// and ties break the same way on every peer.
std::vector<const RoomDag::Entry*> RoomDag::linearize_entries() const {
  using Entry = const RoomDag::Entry*;
  // std::priority_queue is a max-heap: "greater" puts the smallest key on top.
  auto later = [](Entry a, Entry b) {
    return order_key(a->second, a->first) > order_key(b->second, b->first);
  };
  Map<std::size_t> indegree(events_.size(), hash_);
  std::vector<Entry> heap;
  for (const auto& entry : events_) {
    // Indegree is the parent count; a parent listed twice also gets two children_ entries in
    // accept, so the counts still reach zero.
    indegree.emplace(entry.first, entry.second.parents.size());
    if (entry.second.parents.empty()) heap.push_back(&entry);
  }
  std::make_heap(heap.begin(), heap.end(), later);
  std::vector<Entry> out;
  out.reserve(events_.size());
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    Entry next = heap.back();
    heap.pop_back();
    out.push_back(next);
    auto kids = children_.find(next->first);
    if (kids == children_.end()) continue;
    for (const auto& child : kids->second) {
      if (--indegree.at(child) != 0) continue;
      // child is present in events_ because children_ only gains entries in accept.
      heap.push_back(&*events_.find(child));
      std::push_heap(heap.begin(), heap.end(), later);
    }
  }
  return out;
}

// A depth-first walk over parent links; unknown start ids are skipped, and known start ids are in
// the result.
RoomDag::Map<bool> RoomDag::ancestor_closure(std::span<const EventId> ids) const {
  Map<bool> seen(0, hash_);
  std::vector<EventId> stack;
  for (const auto& id : ids) {
    if (events_.contains(id) && seen.emplace(id, true).second) stack.push_back(id);
  }
  while (!stack.empty()) {
    const EventId id = stack.back();
    stack.pop_back();
    // Parents of an accepted event were all accepted first, so at() finds each one popped here.
    for (const auto& p : events_.at(id).parents) {
      if (seen.emplace(p, true).second) stack.push_back(p);
    }
  }
  return seen;
}

// Collects the wanted events and their ancestors, minus everything reachable from have. It returns
// them in linearize order so a receiver can insert them parents first.
std::vector<const RoomEvent*> RoomDag::missing_closure(std::span<const EventId> wanted,
                                                       std::span<const EventId> have) const {
  const auto excluded = ancestor_closure(have);
  Map<bool> collected(0, hash_);
  std::vector<EventId> stack;
  auto visit = [&](const EventId& id) {
    // An excluded id also stops the walk, since all of its ancestors are excluded too.
    if (!excluded.contains(id) && collected.emplace(id, true).second) stack.push_back(id);
  };
  for (const auto& id : wanted) {
    if (events_.contains(id)) visit(id);
  }
  while (!stack.empty()) {
    const EventId id = stack.back();
    stack.pop_back();
    for (const auto& p : events_.at(id).parents) visit(p);
  }
  // Skips the full sort when nothing is missing.
  if (collected.empty()) return {};
  std::vector<const RoomEvent*> out;
  for (const Entry* e : linearize_entries()) {
    if (collected.contains(e->first)) out.push_back(&e->second);
  }
  return out;
}

}  // namespace tosk_mesh::dag
