// Drives a room's event graph with signed events whose kinds, authors,
// parents (known, waiting or never seen) and stamps come from the input, in
// the input's order, then checks the graph's invariants: every accepted event
// once in the order, each after its parents; the heads are exactly the events
// nothing follows; the closure of the heads is the whole history.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tosk_mesh/room/room_dag.h"
#include "tosk_protocol/crypto/ed25519.h"
#include "tosk_protocol/crypto/secret.h"

using namespace tosk_protocol;
using tosk_mesh::dag::RoomDag;

namespace {

struct Cursor {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t next() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

const std::vector<crypto::Ed25519SigningKey>& keys() {
  static const auto k = [] {
    std::vector<crypto::Ed25519SigningKey> out;
    for (std::uint8_t i = 1; i <= 3; ++i) {
      crypto::Secret<32> s;
      for (auto& b : s.mut_view()) b = i;
      out.push_back(crypto::Ed25519SigningKey::from_seed(s));
    }
    return out;
  }();
  return k;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Cursor in{data, size};
  RendezvousHash room;
  room.bytes.fill(7);
  RoomDag dag(room);
  std::vector<EventId> seen;  // every id made so far, inserted or not
  const char* nicks[] = {"ann", "ben", "cat"};

  for (int op = 0; op < 48 && in.n > 0; ++op) {
    const std::uint8_t b = in.next();
    const std::size_t who = b % 3;
    RoomEventKind kind;
    switch ((b >> 2) % 5) {
      case 0: kind = room_event_kind::Created{PeerKey{{static_cast<std::uint8_t>(who)}}}; break;
      case 1: kind = room_event_kind::Joined{PeerKey{{static_cast<std::uint8_t>(who)}}}; break;
      case 2: kind = room_event_kind::Message{"m"}; break;
      case 3: kind = room_event_kind::Left{}; break;
      default: kind = room_event_kind::Destroyed{}; break;
    }
    std::vector<EventId> parents;
    const std::uint8_t np = in.next() % 4;
    for (std::uint8_t i = 0; i < np; ++i) {
      const std::uint8_t pick = in.next();
      if (!seen.empty() && pick < 224) {
        parents.push_back(seen[pick % seen.size()]);
      } else {
        EventId never{};
        never[0] = pick;
        parents.push_back(never);
      }
    }
    const std::string nick = (b & 0x80) ? nicks[(who + 1) % 3] : nicks[who];
    RoomEvent e = RoomEvent::sign(room, std::move(parents), in.next() % 8, nick, std::move(kind),
                                  keys()[who]);
    seen.push_back(e.event_id());
    // Some events are held back and offered again later, out of order.
    if (in.next() & 1) dag.insert(e, {}, 0);
    if ((in.next() & 3) == 0) dag.insert(e, {}, 0);
  }

  const auto order = dag.linearize();
  check(order.size() == dag.size());
  std::set<EventId> placed;
  std::set<EventId> named_as_parent;
  for (const RoomEvent* e : order) {
    for (const auto& p : e->parents) {
      check(placed.contains(p));
      named_as_parent.insert(p);
    }
    check(placed.insert(e->event_id()).second);
    check(dag.author(*e).size() > 0);
  }
  std::vector<EventId> heads;
  for (const auto& id : placed) {
    if (!named_as_parent.contains(id)) heads.push_back(id);
  }
  check(heads == dag.heads());
  check(dag.missing_closure(heads, {}).size() == order.size());
  check(dag.missing_closure(heads, heads).empty());
  check(dag.unknown_heads(heads).empty());
  check(dag.pending_count() <= tosk_mesh::dag::pending_limit);
  return 0;
}
