// A private room held by a daemon state in a temporary home ("alice"), with
// other members' devices that sign their own events, and what the state
// queued for the relay, decoded.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay_capture.h"
#include "sealing_peers.h"
#include "state_fixture.h"
#include "tosk_daemon/rooms/rooms_sync.h"
#include "tosk_mesh/room/mesh_room.h"
#include "tosk_mesh/room/room_store.h"
#include "tosk_protocol/compress.h"
#include "tosk_protocol/testing/keys.h"

namespace tosk_test {

namespace room_kind = tosk_protocol::room_event_kind;

// Builds a roster record from a nick, a peer key and a time stamp; the stamp defaults to 1, and a
// test passes a larger one when two records for the same nick must differ.
inline tosk_protocol::PeerRecord record_of(const std::string& nick, const tosk_protocol::PeerKey& key,
                                           std::int64_t ts = 1) {
  return tosk_protocol::PeerRecord{tosk_protocol::testing::nick_of(nick), key, ts};
}

// Every test works on one room, the rendezvous hash from hash_of(7), and bob and carol are devices
// outside the daemon state whose own signing keys sign the events the tests feed in.
class RoomWorld : public tosk_daemon::state::testing::StateFixture {
 protected:
  using StatePtr = std::shared_ptr<tosk_daemon::state::DaemonState>;

  tosk_protocol::RendezvousHash room = tosk_protocol::testing::hash_of(7);
  PeerDevice bob{"bob"};
  PeerDevice carol{"carol"};

  // Creates the state under test with nick "alice" through make_state, which also sets st; me(),
  // register_room and every other helper read st, so this must run first.
  StatePtr alice(bool dm_relay = true) {
    tosk_config::Config cfg;
    cfg.nick = "alice";
    cfg.dm_relay = dm_relay;
    return make_state(std::move(cfg));
  }
  // Alice's own roster record, carrying this state's peer key.
  tosk_protocol::PeerRecord me() const { return record_of("alice", st->our_peer_key()); }

  // Registers the room with `roster`, as the room commands do.
  void register_room(std::vector<tosk_protocol::PeerRecord> roster) {
    // The mesh is wrapped by make_locked on the state's executor. The entry's id and code both
    // come from the room hash, and its member list starts empty.
    st->rooms.register_mesh(room, tosk_daemon::state::make_locked(st->executor, tosk_mesh::MeshRoom(roster)));
    st->rooms.insert_entry(tosk_daemon::state::types::RoomEntry{
        .id = tosk_daemon::state::hash_to_room_id(room),
        .name = std::nullopt,
        .host = "alice",
        .code = room.to_hex(),
        .members = {},
        .last_msg_ts = std::nullopt,
        .mesh_hash = room});
  }
  // Runs open_room to completion. With create set, alice founds the room and a test then finds one
  // head; without it, she waits for another member's events.
  void open(bool create) {
    run([&](tosk_daemon::rt::Executor) -> tosk_daemon::rt::Task<void> {
      co_await tosk_daemon::rooms_sync::open_room(st, room, create);
    });
  }
  // Signs an event into this room under the device's nick with its signing key; the time stamp
  // defaults to 2000.
  tosk_protocol::RoomEvent by(const PeerDevice& d, std::vector<tosk_protocol::EventId> parents,
                              tosk_protocol::RoomEventKind k, tosk_protocol::TimestampMs ts = 2000) {
    return tosk_protocol::RoomEvent::sign(room, std::move(parents), ts, d.nick, std::move(k), d.id.signing_key());
  }
  // Returns an empty list when the room has no store yet; otherwise it reads the graph's heads
  // while holding the store's lock.
  std::vector<tosk_protocol::EventId> heads() {
    std::vector<tosk_protocol::EventId> out;
    run([&](tosk_daemon::rt::Executor) -> tosk_daemon::rt::Task<void> {
      auto store = st->room_store(room);
      if (!store) co_return;
      auto held = co_await store->mu.lock();
      out = store->value.dag().heads();
    });
    return out;
  }
  // Same path as heads(): an empty string without a store, and otherwise the root hash of the
  // transcript built from the graph.
  std::string root_hash() {
    std::string out;
    run([&](tosk_daemon::rt::Executor) -> tosk_daemon::rt::Task<void> {
      auto store = st->room_store(room);
      if (!store) co_return;
      auto held = co_await store->mu.lock();
      out = tosk_daemon::rooms_sync::transcript_of(store->value.dag()).root_hash;
    });
    return out;
  }
  // Drains what the state wrote for the relay, so a second call sees only newer messages; tests
  // call it and discard the result to drop set-up traffic.
  std::vector<tosk_protocol::signaling::ClientMsg> queued() {
    std::vector<tosk_protocol::signaling::ClientMsg> out;
    run([&](tosk_daemon::rt::Executor) -> tosk_daemon::rt::Task<void> {
      out = decode_frames(co_await drain_written(st));
    });
    return out;
  }
  // Keeps the messages holding alternative M, in their original order.
  template <class M>
  static std::vector<M> only(const std::vector<tosk_protocol::signaling::ClientMsg>& msgs) {
    std::vector<M> out;
    for (const auto& m : msgs) {
      if (const auto* v = m.get_if<M>()) out.push_back(*v);
    }
    return out;
  }
  // The peer message inside a relay cast, opened as `d` would.
  static tosk_protocol::peer::PeerMessage opened_cast(PeerDevice& d, const std::string& from,
                                                      const tosk_protocol::signaling::client::RelayCastToDevice& c) {
    // Opens the cast on the Cast channel as d. If opening fails, it records a test failure and
    // returns an empty peer message so the test can go on.
    auto o = d.open(from, c.sealed, tosk_protocol::SealedChannel::Cast);
    EXPECT_TRUE(o.has_value());
    if (!o) return {};
    return *tosk_protocol::decode<tosk_protocol::peer::PeerMessage>(o->body);
  }
};

}  // namespace tosk_test
