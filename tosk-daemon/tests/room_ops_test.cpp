// Rooms, lobby and focus on a daemon state: focus publications, the room
// list, lobby joins, invitations, heartbeats and room teardown.
#include <gtest/gtest.h>

#include "tosk_protocol/testing/keys.h"

#include "relay_capture.h"
#include "state_events.h"
#include "state_fixture.h"
#include "tosk_config/contacts.h"
#include "tosk_daemon/state/rooms.h"

namespace tosk_daemon::state {
namespace {

using testing::StateFixture;
using tosk_protocol::Convo;
using tosk_protocol::Nick;
using tosk_protocol::PeerKey;
using tosk_protocol::RendezvousHash;
using tosk_protocol::RosterEntry;
using tosk_test::Published;
using types::FocusTarget;
namespace pl = tosk_protocol::wire::payloads;

using tosk_protocol::testing::key_of;

using tosk_protocol::testing::hash_of;

// Gives the focus payload of an event, or nothing when the event is not a focus change.
std::optional<pl::FocusChangedData> focus_of(const WireEvent& e) {
  if (auto* f = e.get_if<WireEvent::FocusChanged>()) return f->value;
  return std::nullopt;
}

class RoomOps : public StateFixture {};

TEST_F(RoomOps, FocusChangesArePublishedOnce) {
  make_state();
  Published pub(*st, io.get_executor());
  run([this](rt::Executor) -> rt::Task<void> {
    const std::string room = "#4", other = "#5", peer = "bob";
    // The published changes are: set to #4, cleared for #4, set to bob, and set to none. Clearing
    // for another room or while a peer is focused publishes nothing.
    co_await st->set_focus(FocusTarget::room(room));
    co_await st->clear_focus_if_room(other);  // another room: nothing
    auto convo = co_await st->focus_convo();
    // The numbered room id "#4" maps to the room convo numbered 4.
    EXPECT_EQ(convo, Convo(tosk_protocol::convo::Room{4}));
    co_await st->clear_focus_if_room(room);
    co_await st->set_focus(FocusTarget::peer(peer));
    co_await st->clear_focus_if_room(peer);  // a peer focus: nothing
    co_await st->set_focus(std::nullopt);
    EXPECT_FALSE(co_await st->focus_convo());
  });
  auto evs = pub.events();
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(focus_of(evs[0]), (pl::FocusChangedData{"#4", std::nullopt}));
  EXPECT_EQ(focus_of(evs[1]), (pl::FocusChangedData{}));
  EXPECT_EQ(focus_of(evs[2]), (pl::FocusChangedData{std::nullopt, "bob"}));
  EXPECT_EQ(focus_of(evs[3]), (pl::FocusChangedData{}));
  auto recs = pub.records();
  ASSERT_EQ(recs.size(), 4u);
  // Focus changes are recorded with the local transport.
  EXPECT_EQ(recs[0].prov.transport, "local");
}

TEST_F(RoomOps, RoomListPublishesEveryEntry) {
  make_state();
  Published pub(*st, io.get_executor());
  // One numbered room and one hash-based room are added. The published list carries both, while
  // room_list_typed yields only one of them.
  st->rooms.insert_entry(types::RoomEntry{.id = "#9", .host = "(relay)"});
  st->rooms.insert_entry(types::RoomEntry{.id = hash_to_room_id(hash_of(1)), .host = "me"});
  st->publish_room_list();
  auto recs = pub.records();
  // A single publish gives one record, with an empty sender and the relay_plain transport.
  ASSERT_EQ(recs.size(), 1u);
  auto* list = recs[0].event.get_if<WireEvent::RoomList>();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->value.rooms.size(), 2u) << "the published list keeps numbered rooms";
  EXPECT_EQ(recs[0].prov.from, "");
  EXPECT_EQ(recs[0].prov.transport, "relay_plain");
  EXPECT_EQ(st->rooms.room_list_typed().size(), 1u);
}

TEST_F(RoomOps, LobbyJoinFocusesAndAnnounces) {
  make_state();
  // A line already in the lobby's backlog is forgotten by the join.
  pl::PeerMessageData old;
  old.room_id = "#12";
  old.text = "old";
  st->publish_relayed(WireEvent(WireEvent::PeerMessage{old}), "x", tosk_protocol::TransportKind::relay_plain);
  ASSERT_EQ(st->backlog.for_key("#12").size(), 1u);
  Published pub(*st, io.get_executor());
  run([this](rt::Executor) -> rt::Task<void> {
    // The relay's join reply is for thread 12, with ann as the only roster entry.
    types::LobbyJoinedOpReply reply{12, {RosterEntry{Nick::from_stored("ann"), 3}}};
    co_await st->apply_lobby_join(lobby::LobbyKind::thread, std::move(reply));
    auto focus = co_await st->focus.get();
    EXPECT_EQ(focus, FocusTarget::room("#12"));
    auto thread = co_await st->lobby.current_thread();
    EXPECT_EQ(thread, 12);
    auto entry = co_await st->lobby.active_entry();
    EXPECT_TRUE(entry && entry->members.size() == 1);
  });
  EXPECT_TRUE(st->backlog.for_key("#12").empty());
  auto evs = pub.events();
  ASSERT_EQ(evs.size(), 3u);
  // The join publishes, in order, the focus change to #12, the room list and the current lobby
  // thread.
  EXPECT_EQ(focus_of(evs[0]), (pl::FocusChangedData{"#12", std::nullopt}));
  EXPECT_TRUE(evs[1].is<WireEvent::RoomList>());
  auto* cur = evs[2].get_if<WireEvent::LobbyCurrent>();
  ASSERT_NE(cur, nullptr);
  EXPECT_EQ(cur->value.thread_id, 12);
}

TEST_F(RoomOps, InvitationIsFiledAndPublished) {
  const PeerKey k = key_of(7);
  // dora is saved with k in her first two contact fields. This is what lets the invite's
  // provenance below read verified and key_pinned.
  ASSERT_TRUE(tosk_config::contacts::save(
      {{"dora", tosk_config::contacts::Contact{k.to_hex(), k.to_hex(), {}, {}}}}, home.env()));
  tosk_config::Config cfg;
  cfg.nick = "me";
  make_state(cfg);
  Published pub(*st, io.get_executor());
  const auto h = hash_of(0x42);
  // Filing the invite publishes one record: sequence 1, under @dora, addressed, with text naming
  // the accept command. The invite is also kept in dora's backlog.
  st->file_room_invite("dora", h, "ops", 1234, k);
  auto recs = pub.records();
  ASSERT_EQ(recs.size(), 1u);
  const auto& r = recs[0];
  EXPECT_EQ(r.seq, 1u);
  EXPECT_EQ(r.convo, "@dora");
  EXPECT_TRUE(r.addressed);
  EXPECT_EQ(r.prov.trust, "verified") << "sealed by dora's verified key";
  EXPECT_TRUE(r.prov.key_pinned);
  EXPECT_EQ(r.prov.transport, "relay_sealed");
  auto* inv = r.event.get_if<WireEvent::RoomInvite>();
  ASSERT_NE(inv, nullptr);
  EXPECT_EQ(inv->room_id, hash_to_room_id(h));
  EXPECT_EQ(inv->name, "ops");
  EXPECT_EQ(inv->ts, 1234u);
  EXPECT_EQ(inv->text, "dora invited you to a private room \u2014 run `tosk room accept " +
                           hash_to_room_id(h) + "` to join");
  EXPECT_EQ(st->backlog.for_key("@dora").size(), 1u);
}

TEST_F(RoomOps, HeartbeatRefreshesKnownKeys) {
  make_state();
  const auto h = hash_of(9);
  const PeerKey member = key_of(1), seen = key_of(2);
  // pat is the only roster member of the mesh for h.
  st->rooms.register_mesh(h, make_locked(
                                 st->executor, tosk_mesh::MeshRoom({tosk_protocol::PeerRecord{
                                                   Nick::from_stored("pat"), member, 1}})));
  // quin is known only by key, so its heartbeat has to be resolved outside the roster.
  st->touch_peer("quin", seen);
  st->touch_mesh_heartbeat(h, "pat", 111);
  EXPECT_EQ(st->last_seen.get(member), 111u);
  // Not in the roster, but its key is known.
  st->touch_mesh_heartbeat(h, "quin", 222);
  EXPECT_EQ(st->last_seen.get(seen), 222u);
  // A busy mesh is skipped, never waited for.
  auto mesh = st->rooms.mesh_for(h);
  ASSERT_TRUE(mesh->mu.try_lock());
  rt::AsyncMutex::Guard held(&mesh->mu);
  // While the mesh lock is held, this touch is skipped: pat's last-seen stays at 111 rather than
  // 333.
  st->touch_mesh_heartbeat(h, "pat", 333);
  EXPECT_EQ(st->last_seen.get(member), 111u);
}

TEST_F(RoomOps, TeardownRemovesClearsFocusAndReleases) {
  make_state();
  const auto h = hash_of(5);
  const std::string id = hash_to_room_id(h);
  st->rooms.register_mesh(h, make_locked(st->executor, tosk_mesh::MeshRoom({})));
  st->rooms.insert_entry(types::RoomEntry{.id = id, .host = "me", .mesh_hash = h});
  Published pub(*st, io.get_executor());
  // Taking one id shows where the teardown's ids start; the leave is expected at base + 1.
  const std::uint64_t base = st->outbox->next_op_id().value;
  std::vector<tosk_protocol::Bytes> frames;
  run([&](rt::Executor) -> rt::Task<void> {
    co_await st->set_focus(FocusTarget::room(id));
    // Teardown drops the entry and the mesh, clears a focus on this room and queues one
    // RendezvousLeave.
    co_await st->teardown_room(id, h);
    EXPECT_FALSE(co_await st->focus.get());
    frames = co_await tosk_test::drain_written(st);
  });
  EXPECT_FALSE(st->rooms.entry(id));
  EXPECT_FALSE(st->rooms.mesh_for(h));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], tosk_test::frame_of(base + 1, tosk_protocol::signaling::ClientMsg(
                                                         tosk_protocol::signaling::client::RendezvousLeave{h})));
  std::size_t focus_events = 0, room_lists = 0;
  for (const auto& e : pub.events()) {
    focus_events += e.is<WireEvent::FocusChanged>();
    room_lists += e.is<WireEvent::RoomList>();
  }
  // The two focus events are the set and the clear made by teardown.
  EXPECT_EQ(focus_events, 2u);
  EXPECT_EQ(room_lists, 0u) << "callers publish the room list";
}

TEST_F(RoomOps, TeardownLeavesAnotherFocus) {
  make_state();
  const auto h = hash_of(6);
  run([&](rt::Executor) -> rt::Task<void> {
    const std::string peer = "bob";
    co_await st->set_focus(FocusTarget::peer(peer));
    co_await st->teardown_room(hash_to_room_id(h), h);  // not registered: only the release
    auto focus = co_await st->focus.get();
    // A peer focus survives tearing down a room.
    EXPECT_EQ(focus, FocusTarget::peer(peer));
  });
}

}  // namespace
}  // namespace tosk_daemon::state
