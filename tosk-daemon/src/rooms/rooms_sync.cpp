/*
 * Keeps each room's event DAG store and the local view in step. A local post is signed over the
 * current heads, inserted, published locally and fanned out to members. Inbound events go through
 * `insert_one` and then `finish_inserts`, which publishes accepted events, honours Destroyed only
 * from the genesis signing key, and posts our Joined once a pending join accepts events. Stores
 * are shared pointers that other tasks also hold, so each path drops its reference before anything
 * that may archive, and `archive_and_teardown` waits for the count to reach one.
 */
#include "tosk_daemon/rooms/rooms_sync.h"

#include <chrono>

#include <fmt/format.h>

#include "tosk_daemon/rt/timeout.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/transport/deliver.h"
#include "tosk_mesh/room/room_store.h"
#include "tosk_protocol/log.h"
#include "tosk_protocol/time.h"

namespace tosk_daemon::rooms_sync {

namespace {

namespace log = tosk_protocol::log;
namespace kind = tosk_protocol::room_event_kind;
namespace msg = tosk_protocol::peer::msg;
namespace outcome = tosk_mesh::dag::outcome;
using tosk_mesh::log::RoomStore;
using tosk_protocol::peer::PeerMessage;

// Other holders keep the store for one graph step; a teardown waits this long
// for them before it gives up and leaves the folder in place.
constexpr std::chrono::seconds archive_wait{5};

// `shared_binding` is true when more than one signing key is bound to the same member, and
// `publish_all` then shows such events as unverified.
Accepted describe(const tosk_mesh::dag::RoomDag& dag, const RoomEvent& e) {
  Accepted a{e, std::string(dag.author(e)), std::nullopt, false};
  if (const auto* bound = dag.member(e.sender_sign_key)) {
    a.binding = *bound;
    a.shared_binding = dag.keys_bound_to(*bound) > 1;
  }
  return a;
}

// Ids missing from the DAG are skipped silently, so the result may be shorter than `ids`.
std::vector<Accepted> collect(const RoomStore& store, const std::vector<EventId>& ids) {
  std::vector<Accepted> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    if (const auto* e = store.dag().get(id)) out.push_back(describe(store.dag(), *e));
  }
  return out;
}

// Sends the event to every other member; how many were reached.
rt::Task<std::size_t> fanout(StatePtr st, std::vector<PeerRecord> roster, RoomEvent event) {
  const std::string me = st->nick_or_anon();
  const PeerMessage frame(msg::RoomEventMsg{std::move(event)});
  std::size_t reached = 0;
  for (const auto& member : roster) {
    const std::string nick = member.nick.str();
    if (nick == me) continue;
    const auto out = co_await transport::deliver_chat_with(st, nick, frame);
    // A live send counts at once. Otherwise a relay cast is tried, and the member counts as
    // reached if either the cast queued or the tunnel queued the frame.
    if (out == transport::sent_live) {
      ++reached;
      continue;
    }
    const bool cast = co_await relay_cast_peer_msg(st, nick, frame);
    if (cast || out == transport::queued_for_tunnel) ++reached;
  }
  co_return reached;
}

// Signs `k` over the current heads, inserts, shows and sends it.
rt::Task<std::size_t> post(StatePtr st, state::SharedLocked<RoomStore> store, RendezvousHash room,
                           tosk_protocol::RoomEventKind k) {
  auto roster = co_await roster_of(st, room);
  const auto key = st->room_signing_key();
  const std::string me = st->nick_or_anon();
  const tosk_protocol::TimestampMs now = tosk_protocol::now_ms();
  RoomEvent event;
  std::vector<Accepted> accepted;
  {
    auto held = co_await store->mu.lock();
    // Signing and insertion happen in one hold of the lock, so no other insert can move the heads
    // between them.
    event = RoomEvent::sign(room, store->value.dag().heads(), now, me, std::move(k), key);
    accepted = insert_and_collect(store->value, event, roster, now);
  }
  store.reset();  // a teardown after this post must find the store free
  co_await publish_all(st, room, std::move(accepted), TransportKind::local);
  // Fanout uses the roster read before signing, not a fresh one.
  co_return co_await fanout(st, std::move(roster), std::move(event));
}

}  // namespace

// A persist failure and any outcome other than Accepted both give an empty list, but only the
// persist failure is logged.
std::vector<Accepted> insert_and_collect(RoomStore& store, RoomEvent event, std::span<const PeerRecord> roster,
                                         tosk_protocol::TimestampMs now) {
  auto r = store.insert(std::move(event), roster, now);
  if (!r) {
    log::warn("failed to persist local room event", {{"error", r.error().message()}});
    return {};
  }
  if (const auto* ok = std::get_if<outcome::Accepted>(&*r)) return collect(store, ok->ids);
  return {};
}

// Accepted gives the collected events with no missing ids, and Pending gives only the missing
// parent ids. Rejected is reported to `faults`, a persist failure is logged, and every outcome
// except Accepted yields no accepted events.
InsertOne insert_one(RoomStore& store, RoomEvent event, std::span<const PeerRecord> roster,
                     tosk_protocol::TimestampMs now, const std::string& from, state::RepeatedFaults& faults) {
  auto r = store.insert(std::move(event), roster, now);
  if (!r) {
    log::warn("failed to persist inbound room event", {{"from", from}, {"error", r.error().message()}});
    return {};
  }
  if (const auto* ok = std::get_if<outcome::Accepted>(&*r)) return {collect(store, ok->ids), std::nullopt};
  if (auto* wait = std::get_if<outcome::Pending>(&*r)) return {{}, std::move(wait->missing)};
  if (const auto* no = std::get_if<outcome::Rejected>(&*r)) {
    faults.warn("rejected inbound room event", {{"from", from}, {"reason", no->reason.display()}});
  }
  return {};
}

// A joiner's store starts with join_pending set, so `finish_inserts` later posts Joined. A
// creator's store is registered before Created is appended, because `append_and_fanout` looks the
// store up by room.
rt::Task<void> open_room(StatePtr st, RendezvousHash room, bool create) {
  auto store = RoomStore::create(st->rooms_dir, {room, room.to_hex(), tosk_protocol::now_ms(), false});
  if (!store) {
    log::warn("failed to create room transcript store", {{"error", store.error().message()}});
    co_return;
  }
  store->set_join_pending(!create);
  st->room_stores.insert(room, state::make_locked(st->executor, std::move(*store)));
  if (!create) co_return;
  tosk_protocol::RoomEventKind created(kind::Created{st->our_peer_key()});
  (void)co_await append_and_fanout(st, room, std::move(created));
}

rt::Task<std::size_t> append_and_fanout(StatePtr st, RendezvousHash room, tosk_protocol::RoomEventKind k) {
  auto store = st->room_store(room);
  if (!store) co_return 0;
  co_return co_await post(st, std::move(store), room, std::move(k));
}

// Returns the signing key on the genesis event. It is empty when there is no store, no genesis, or
// the genesis id is not in the DAG.
rt::Task<std::optional<tosk_protocol::ByteArray<32>>> creator_sign_key(StatePtr st, RendezvousHash room) {
  auto store = st->room_store(room);
  if (!store) co_return std::nullopt;
  auto held = co_await store->mu.lock();
  const auto& dag = store->value.dag();
  if (!dag.genesis()) co_return std::nullopt;
  const RoomEvent* created = dag.get(*dag.genesis());
  if (created == nullptr) co_return std::nullopt;
  co_return created->sender_sign_key;
}

rt::Task<void> finish_inserts(StatePtr st, RendezvousHash room, std::vector<Accepted> events, bool join_pending,
                              TransportKind transport) {
  std::vector<tosk_protocol::ByteArray<32>> destroyers;
  for (const auto& a : events) {
    if (a.event.kind.is<kind::Destroyed>()) destroyers.push_back(a.event.sender_sign_key);
  }
  bool destroyed = false;
  if (!destroyers.empty()) {
    // A member's Destroyed stays in the graph (later events may name it as a
    // parent) but ends nothing: members leave, only the creator destroys.
    const auto creator = co_await creator_sign_key(st, room);
    for (const auto& key : destroyers) {
      if (creator && *creator == key) {
        destroyed = true;
      } else {
        st->remote_faults.warn("room destroy from a member who does not own it dropped",
                               {{"room", state::hash_to_room_id(room)}});
      }
    }
  }
  // Captured before `events` is moved into `publish_all`.
  const bool had_events = !events.empty();
  co_await publish_all(st, room, std::move(events), transport);
  if (destroyed) {
    co_await archive_and_teardown(st, room);
    co_return;
  }
  // Joined is posted only after a batch that accepted something while the join was pending.
  if (!join_pending || !had_events) co_return;
  auto store = st->room_store(room);
  if (!store) co_return;
  {
    auto held = co_await store->mu.lock();
    // Another batch may have posted the Joined meanwhile.
    if (!store->value.join_pending()) co_return;
    store->value.set_join_pending(false);
  }
  tosk_protocol::RoomEventKind joined(kind::Joined{st->our_peer_key()});
  (void)co_await post(st, std::move(store), room, std::move(joined));
}

rt::Task<void> archive_and_teardown(StatePtr st, RendezvousHash room) {
  if (auto store = st->room_stores.erase(room); store && *store) {
    // Each other holder lets go after one graph step; without waiting the
    // folder would stay active and the room come back at the next start.
    const auto deadline = std::chrono::steady_clock::now() + archive_wait;
    // Polls every 20 ms for up to archive_wait until ours is the only reference. For example, if
    // another task still holds the store after 5 s, the folder is left in place.
    while (store->use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
      (void)co_await rt::sleep_for(std::chrono::milliseconds(20));
    }
    // A count of 1 means the map has let go and no task holds the store, so `archive` can take the
    // value.
    if (store->use_count() == 1) {
      auto last = std::move(*store);
      auto held = co_await last->mu.lock();
      auto moved = RoomStore::archive(std::move(last->value), st->rooms_dir, tosk_protocol::now_secs());
      if (!moved) log::warn("failed to archive room transcript", {{"error", moved.error().message()}});
    } else {
      store->reset();
      log::warn("room store still in use at teardown; left in place");
    }
  }
  // Teardown and the room list update run whether or not a store was found or archived.
  co_await st->teardown_room(state::hash_to_room_id(room), room);
  st->publish_room_list();
}

}  // namespace tosk_daemon::rooms_sync
