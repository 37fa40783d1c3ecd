// Room events, heads, wants and batches from peers (effects 41 to 44).
#include "tosk_daemon/react/room_effects.h"
#include "tosk_daemon/rooms/rooms_sync.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_mesh/room/room_store.h"

namespace tosk_daemon::rooms_sync {

namespace {

namespace fx = react::effect::fx;

// Makes deep copies of the DAG events so they can be sent after the store lock is released.
std::vector<RoomEvent> copies(std::span<const RoomEvent* const> events) {
  std::vector<RoomEvent> out;
  out.reserve(events.size());
  for (const auto* e : events) out.push_back(*e);
  return out;
}

}  // namespace

// Inserts one event under the store lock. If the event's parents are unknown, it asks the sender
// for them and sends our heads as `have`. It then publishes what was accepted and may post our
// Joined.
rt::Task<void> recv_event(StatePtr st, fx::RecvRoomEvent e) {
  auto store = st->room_store(e.room);
  if (!store) co_return;
  const auto roster = co_await roster_of(st, e.room);
  const auto now = tosk_protocol::now_ms();
  InsertOne got;
  bool join_pending = false;
  {
    auto held = co_await store->mu.lock();
    got = insert_one(store->value, std::move(e.event), roster, now, e.from, st->remote_faults);
    join_pending = store->value.join_pending();
  }
  // Our reference goes before anything that may archive the store.
  store.reset();
  if (got.missing) {
    std::vector<EventId> have;
    // The store is looked up again because it may have been archived in the meantime; with no
    // store, `have` stays empty.
    if (auto again = st->room_store(e.room)) {
      auto held = co_await again->mu.lock();
      have = again->value.dag().heads();
    }
    co_await send_want_with_have(st, std::move(*got.missing), std::move(have), e.from, e.room);
  }
  co_await finish_inserts(st, e.room, std::move(got.accepted), join_pending, e.transport);
}

// Inserts the whole batch under a single hold of the lock, gathers every accepted event and
// finishes them all together.
rt::Task<void> recv_events(StatePtr st, fx::RecvRoomEvents e) {
  auto store = st->room_store(e.room);
  if (!store) co_return;
  const auto roster = co_await roster_of(st, e.room);
  const auto now = tosk_protocol::now_ms();
  std::vector<Accepted> accepted;
  bool join_pending = false;
  {
    auto held = co_await store->mu.lock();
    for (auto& event : e.events) {
      // Missing parents are not asked for here: the next heads exchange
      // finds whatever is still lacking.
      auto got = insert_one(store->value, std::move(event), roster, now, e.from, st->remote_faults);
      for (auto& a : got.accepted) accepted.push_back(std::move(a));
    }
    join_pending = store->value.join_pending();
  }
  store.reset();
  co_await finish_inserts(st, e.room, std::move(accepted), join_pending, e.transport);
}

// Answers a peer's heads in both directions: it sends the events `missing_closure` finds against
// the peer's heads, and asks for the peer heads our DAG does not know, with our heads as `have`.
rt::Task<void> recv_heads(StatePtr st, fx::RecvRoomHeads e) {
  auto store = st->room_store(e.room);
  if (!store) co_return;
  std::vector<EventId> ours;
  std::vector<RoomEvent> to_send;
  std::vector<EventId> unknown;
  {
    auto held = co_await store->mu.lock();
    const auto& dag = store->value.dag();
    ours = dag.heads();
    to_send = copies(dag.missing_closure(ours, e.heads));
    unknown = dag.unknown_heads(e.heads);
  }
  if (!to_send.empty()) co_await send_events(st, std::move(to_send), e.from, e.room);
  if (!unknown.empty()) co_await send_want_with_have(st, std::move(unknown), std::move(ours), e.from, e.room);
}

// Sends `missing_closure(want, have)` as event batches, and sends nothing when that is empty.
rt::Task<void> recv_want(StatePtr st, fx::RecvRoomWant e) {
  auto store = st->room_store(e.room);
  if (!store) co_return;
  std::vector<RoomEvent> to_send;
  {
    auto held = co_await store->mu.lock();
    to_send = copies(store->value.dag().missing_closure(e.want, e.have));
  }
  if (!to_send.empty()) co_await send_events(st, std::move(to_send), std::move(e.from), e.room);
}

}  // namespace tosk_daemon::rooms_sync
