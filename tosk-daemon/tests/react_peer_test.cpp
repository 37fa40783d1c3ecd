// The peer message reducer: which messages act, for whom, and what they
// become; the room a message is snapshotted for; snapshots of live rooms.
#include <gtest/gtest.h>

#include "state_fixture.h"
#include "tosk_daemon/react/peer.h"
#include "tosk_daemon/react/snapshot.h"
#include "tosk_daemon/react/wire_events.h"
#include "tosk_protocol/testing/keys.h"

namespace tosk_daemon::react {
namespace {

using namespace effect;
using snapshot::ClientSnapshot;
using snapshot::MeshSnapshot;
using tosk_protocol::Nick;
using tosk_protocol::PeerRecord;
using tosk_protocol::peer::PeerMessage;
using tosk_protocol::wire::WireEvent;
namespace msg = tosk_protocol::peer::msg;
namespace wire_room = tosk_protocol::peer::wire_room;

using tosk_protocol::testing::key_of;
using tosk_protocol::testing::nick_of;
using tosk_protocol::testing::hash_of;

// Room 1 with bob (key 2) and carol (key 3); room 5 with bob alone. Bob's
// device created both.
ClientSnapshot snap() {
  // A fresh snapshot is built on every call, so the destroy test can reorder its copy's roster and
  // clear its creator without touching what other calls see.
  ClientSnapshot s;
  s.nick = "alice";
  // The three fields are the roster, the host nick and the creator's key. The creator key, not
  // roster order, is what Destroyed is checked against.
  s.rooms[hash_of(1)] = MeshSnapshot{
      {PeerRecord{nick_of("bob"), key_of(2), 10}, PeerRecord{nick_of("carol"), key_of(3), 11}}, "bob", key_of(2)};
  s.rooms[hash_of(5)] = MeshSnapshot{{PeerRecord{nick_of("bob"), key_of(2), 12}}, "bob", key_of(2)};
  return s;
}

// Each call with a rate limit of its own: no call's warnings are left out
// for another's.
Effects react(PeerMessage m, std::string from = "bob", std::optional<PeerKey> k = std::nullopt,
              TransportKind via = TransportKind::p2p) {
  // A fresh fault tracker on every call, so a warning suppressed as repeated in one case cannot
  // hide the same warning in the next.
  state::RepeatedFaults faults;
  // The clock value 1000 is what a reduced invite reports as its ts in SmallKinds.
  return react_peer_message(1000, snap(), std::move(from), std::move(m), k, via, faults);
}

// Filed by the road it came (a tunnel's as p2p, a cast's as sealed relay),
// with the chat's id riding along: acknowledged only once the line is held.
TEST(ReactPeer, ADirectChatIsADmToAcknowledgeOnceFiled) {
  // Both the p2p and relay_sealed paths must give the same single effect, with the transport
  // passed through unchanged.
  for (const auto via : {TransportKind::p2p, TransportKind::relay_sealed}) {
    auto fx = react(PeerMessage(msg::Chat{wire_room::Dm{}, "hi", 55, 9}), "bob", key_of(2), via);
    ASSERT_EQ(fx.size(), 1u);
    auto& pub = std::get<fx::PublishInbound>(fx[0]);
    EXPECT_EQ(pub.from, "bob");
    EXPECT_EQ(pub.key, key_of(2));
    EXPECT_EQ(pub.transport, via);
    // The chat's own id 9 does not go into the event: its msg_id stays 0 and the id travels only
    // as the ack below.
    EXPECT_EQ(pub.event, WireEvent(WireEvent::Dm{{"bob", "", "hi", 55, 0}}));
    EXPECT_EQ(pub.ack, 9u);
  }
}

TEST(ReactPeer, ARoomChatNeedsAMemberAndALobbyChatIsDropped) {
  // Bob is a member of room 1, so his chat acts even with no key given. The effect carries the
  // chat's id 4 for a later acknowledgement.
  auto fx = react(PeerMessage(msg::Chat{wire_room::Private{hash_of(1)}, "hey", 55, 4}));
  ASSERT_EQ(fx.size(), 1u);
  auto& chat = std::get<fx::RoomChat>(fx[0]);
  EXPECT_EQ(chat.room_id, "rdz_01010101010101010101010101010101");
  EXPECT_EQ(chat.text, "hey");
  EXPECT_EQ(chat.ack, 4u);

  // A sender outside the room, a room that is not held, and any lobby-addressed chat each give no
  // effects at all.
  EXPECT_TRUE(react(PeerMessage(msg::Chat{wire_room::Private{hash_of(1)}, "hey", 55, 4}), "mallory").empty());
  EXPECT_TRUE(react(PeerMessage(msg::Chat{wire_room::Private{hash_of(9)}, "hey", 55, 4})).empty());
  EXPECT_TRUE(react(PeerMessage(msg::Chat{wire_room::Lobby{1}, "hey", 55, 4})).empty());
}

TEST(ReactPeer, RoomScopedMessagesActOnlyForMembers) {
  struct Case {
    std::string from;
    std::optional<PeerKey> k;
    RendezvousHash r;
    bool acts;
  };
  // Each row drives the heartbeat, heads and want messages together, so one membership gate has to
  // hold for all three kinds.
  const std::vector<Case> cases = {
      {"bob", std::nullopt, hash_of(1), true},
      {"bob", key_of(2), hash_of(1), true},
      {"Bob", std::nullopt, hash_of(1), false},  // bytewise
      {"bob", key_of(3), hash_of(1), false},        // a member's nick with another key
      {"dave", std::nullopt, hash_of(1), false},
      {"bob", std::nullopt, hash_of(9), false},  // not held
  };
  for (const auto& c : cases) {
    // A heartbeat that acts yields one MeshHeartbeat carrying the sender's timestamp and the room
    // it named.
    auto hb = react(PeerMessage(msg::Heartbeat{c.r, 77}), c.from, c.k);
    ASSERT_EQ(hb.size(), c.acts ? 1u : 0u) << c.from;
    if (c.acts) {
      EXPECT_EQ(std::get<fx::MeshHeartbeat>(hb[0]).ts, 77);
      EXPECT_EQ(std::get<fx::MeshHeartbeat>(hb[0]).room, c.r);
    }
    // RoomHeads and RoomWant must pass or fail exactly as the heartbeat did, with one effect when
    // they act.
    EXPECT_EQ(react(PeerMessage(msg::RoomHeads{c.r, {}}), c.from, c.k).size(), c.acts ? 1u : 0u);
    EXPECT_EQ(react(PeerMessage(msg::RoomWant{c.r, {}, {}}), c.from, c.k).size(), c.acts ? 1u : 0u);
  }
  // RoomEvents from a member is passed on even when it is empty, and the sender's key rides with
  // it.
  auto events = react(PeerMessage(msg::RoomEvents{hash_of(1), {}}), "bob", key_of(2));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::get<fx::RecvRoomEvents>(events[0]).events.empty());
  EXPECT_EQ(std::get<fx::RecvRoomEvents>(events[0]).key, key_of(2));
  // Bob's device also created room 5, so his Destroyed for it yields a teardown of that room.
  EXPECT_EQ(std::get<fx::TeardownRoom>(react(PeerMessage(msg::Destroyed{hash_of(5)}), "bob", key_of(2))[0]).room,
            hash_of(5));
}

TEST(ReactPeer, OnlyTheDeviceThatCreatedTheRoomDestroysIt) {
  // Room 1 was created by bob's device (key 2); carol is a member.
  struct Case {
    std::string from;
    std::optional<PeerKey> k;
    bool tears_down;
    bool member;
  };
  // Only the creator's nick together with the creator's key tears down. A member's nick without a
  // key, or with a key that does not match, only warns.
  const std::vector<Case> cases = {
      {"bob", key_of(2), true, true},
      {"bob", std::nullopt, false, true},  // no device named: not the creator's
      {"carol", key_of(3), false, true},
      {"carol", std::nullopt, false, true},
      {"carol", key_of(2), false, false},  // the creator's key under a member's nick
      {"mallory", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    // The capture is per case, so the warning count below covers this call alone.
    tosk_config::testing::LogCapture logs;
    auto fx = react(PeerMessage(msg::Destroyed{hash_of(1)}), c.from, c.k);
    ASSERT_EQ(fx.size(), c.tears_down ? 1u : 0u) << c.from;
    if (c.tears_down) {
      EXPECT_EQ(std::get<fx::TeardownRoom>(fx[0]).room, hash_of(1));
    }
    // Members who are not the creator are logged, while non-members are dropped silently. In this
    // table that is bob without a key and carol with her own key or none.
    const bool warned = c.member && !c.tears_down;
    EXPECT_EQ(logs.count("room destroy from a member who does not own it dropped"), warned ? 1u : 0u) << c.from;
  }
  // The creator, not who registered first: here the relay lists "eve" as
  // earliest of all and carol before bob; only bob's device ends the room.
  state::RepeatedFaults faults;
  ClientSnapshot s = snap();
  // Join values 1, 5 and 30 put eve and carol ahead of bob. Eve is added to the roster only here.
  s.rooms[hash_of(1)].roster = {PeerRecord{nick_of("eve"), key_of(9), 1}, PeerRecord{nick_of("carol"), key_of(3), 5},
                                PeerRecord{nick_of("bob"), key_of(2), 30}};
  EXPECT_TRUE(react_peer_message(0, s, "eve", PeerMessage(msg::Destroyed{hash_of(1)}), key_of(9), TransportKind::p2p, faults).empty());
  EXPECT_TRUE(react_peer_message(0, s, "carol", PeerMessage(msg::Destroyed{hash_of(1)}), key_of(3), TransportKind::p2p, faults).empty());
  EXPECT_EQ(react_peer_message(0, s, "bob", PeerMessage(msg::Destroyed{hash_of(1)}), key_of(2), TransportKind::p2p, faults).size(), 1u);
  // Before the graph holds its Created, nobody ends the room.
  s.rooms[hash_of(1)].creator.reset();
  EXPECT_TRUE(react_peer_message(0, s, "bob", PeerMessage(msg::Destroyed{hash_of(1)}), key_of(2), TransportKind::p2p, faults).empty());
}

TEST(ReactPeer, QuitRemovesTheSenderFromEveryCapturedRoom) {
  // Bob with no key still matches his roster entry in both rooms, which gives two rooms times two
  // effects, four in all.
  auto fx = react(PeerMessage(msg::Quit{}), "bob");
  ASSERT_EQ(fx.size(), 4u);
  std::vector<RendezvousHash> seen;
  // The effects come in pairs, a peer removal followed by a roster publish for the same room. The
  // loop checks positions 0 and 2.
  for (std::size_t i = 0; i < 4; i += 2) {
    auto& rm = std::get<fx::RemoveRoomPeer>(fx[i]);
    EXPECT_EQ(rm.key, key_of(2));
    EXPECT_EQ(std::get<fx::PublishMeshRoster>(fx[i + 1]).room, rm.room);
    seen.push_back(rm.room);
  }
  // The two pairs must name different rooms, so each captured room is handled once.
  EXPECT_NE(seen[0], seen[1]);
  state::RepeatedFaults faults;
  // With no rooms captured, Quit has nobody to remove.
  EXPECT_TRUE(react_peer_message(0, ClientSnapshot{}, "bob", PeerMessage(msg::Quit{}), std::nullopt, TransportKind::p2p, faults).empty());
  // Carol sending bob's key matches no roster entry, so nothing is removed.
  EXPECT_TRUE(react(PeerMessage(msg::Quit{}), "carol", key_of(2)).empty());
}

TEST(ReactPeer, SmallKinds) {
  EXPECT_TRUE(react(PeerMessage(msg::Typing{})).empty());

  // Whether it counts is the applier's to say: the key goes with it.
  auto ack = react(PeerMessage(msg::Ack{12}), "bob", key_of(2), TransportKind::relay_sealed);
  ASSERT_EQ(ack.size(), 1u);
  const auto& acked = std::get<fx::PeerAck>(ack[0]);
  EXPECT_EQ(acked.msg_id, 12u);
  EXPECT_EQ(acked.nick, "bob");
  EXPECT_EQ(acked.key, key_of(2));
  EXPECT_EQ(acked.transport, TransportKind::relay_sealed);

  // Held already, still published; named by the transport's sender.
  auto invite = react(PeerMessage(msg::RoomInvite{hash_of(1), tosk_protocol::ChatMode::Chat, "mallory", "den"}));
  ASSERT_EQ(invite.size(), 1u);
  auto* ev = std::get<fx::PublishInbound>(invite[0]).event.get_if<WireEvent::RoomInvite>();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->from, "bob");
  EXPECT_EQ(ev->name, "den");
  EXPECT_EQ(ev->ts, 1000);
  EXPECT_EQ(ev->text,
            "bob invited you to a private room — run `tosk room accept rdz_01010101010101010101010101010101` to "
            "join");

  // These kinds produce no effects and are all reported under the single kind name "other".
  for (PeerMessage m : {PeerMessage(msg::PeerHint{}), PeerMessage(msg::FileOffer{}), PeerMessage(msg::FileCancel{})}) {
    EXPECT_TRUE(react(m).empty());
    EXPECT_EQ(peer_msg_kind(m), "other");
  }
}

TEST(ReactPeer, ConsensusHashNamesTheRoomToSnapshot) {
  // consensus_hash returns the room whose state must be captured before reducing. Kinds with no
  // room return nothing.
  EXPECT_EQ(consensus_hash(PeerMessage(msg::Heartbeat{hash_of(4), 0})), hash_of(4));
  EXPECT_EQ(consensus_hash(PeerMessage(msg::RoomWant{hash_of(6), {}, {}})), hash_of(6));
  EXPECT_EQ(consensus_hash(PeerMessage(msg::Chat{wire_room::Private{hash_of(7)}, "", 0, 0})), hash_of(7));
  EXPECT_FALSE(consensus_hash(PeerMessage(msg::Chat{wire_room::Dm{}, "", 0, 0})));
  EXPECT_FALSE(consensus_hash(PeerMessage(msg::Quit{})));
  // An invite carries a hash but yields no room, because it acts before the room is held.
  EXPECT_FALSE(consensus_hash(PeerMessage(msg::RoomInvite{hash_of(1), {}, "", {}})));
  EXPECT_EQ(peer_msg_kind(PeerMessage(msg::RoomEvents{})), "RoomEvents");
  EXPECT_EQ(peer_msg_kind(PeerMessage(msg::RoomInvite{})), "other");
}

TEST(RosterEvents, MembersKeepTheirOrderAndOnlyRoomsHaveAHost) {
  // An empty roster produces a Roster event with no host and no members.
  auto empty = wire_events::mesh_roster_wire_event(hash_of(2), {});
  auto* r = empty.get_if<WireEvent::Roster>();
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->value.host);
  EXPECT_TRUE(r->value.members.empty());

  // Bob has the lower join value (10), so he comes back as host, while carol stays first in the
  // member list in the order given.
  std::vector<PeerRecord> peers = {PeerRecord{nick_of("carol"), key_of(3), 20}, PeerRecord{nick_of("bob"), key_of(2), 10}};
  auto mesh = wire_events::mesh_roster_wire_event(hash_of(2), peers);
  r = mesh.get_if<WireEvent::Roster>();
  EXPECT_EQ(r->value.host, nick_of("bob"));
  EXPECT_EQ(r->value.members[0].nick, "carol");
  EXPECT_EQ(r->value.room_id, "rdz_02020202020202020202020202020202");

  // A lobby roster never names a host, and members keep their input order along with their join
  // values.
  auto lobby = wire_events::lobby_roster_wire_event(3, {{nick_of("zed"), 5}, {nick_of("amy"), 6}});
  r = lobby.get_if<WireEvent::Roster>();
  EXPECT_FALSE(r->value.host);
  EXPECT_EQ(r->value.members[0].nick, "zed");
  EXPECT_EQ(r->value.members[1].joined_ts, 6);
}

using SnapshotTest = state::testing::StateFixture;

TEST_F(SnapshotTest, CaptureCopiesHeldRoomsOnly) {
  tosk_config::Config cfg;
  cfg.nick = "alice";
  auto s = make_state(cfg);
  tosk_mesh::MeshRoom mesh({PeerRecord{nick_of("bob"), key_of(2), 10}});
  // Two rooms are registered, one with bob and one empty. Hash 9, asked for below, is never
  // registered.
  s->rooms.register_mesh(hash_of(1), state::make_locked(io.get_executor(), std::move(mesh)));
  s->rooms.register_mesh(hash_of(2), state::make_locked(io.get_executor(), tosk_mesh::MeshRoom({})));
  const std::vector<RendezvousHash> some = {hash_of(1), hash_of(2), hash_of(9)};
  // This snapshot holds only the nick, and is the baseline for a capture that asks for no rooms.
  const ClientSnapshot minimal = ClientSnapshot::minimal(*s);
  std::vector<RendezvousHash> no_rooms;
  run([&](rt::Executor) -> rt::Task<void> {
    auto none = co_await ClientSnapshot::capture_for(s, std::move(no_rooms));
    EXPECT_EQ(none.nick, minimal.nick);
    EXPECT_TRUE(none.rooms.empty());
    auto wanted = some;
    auto got = co_await ClientSnapshot::capture_for(s, std::move(wanted));
    EXPECT_EQ(got.nick, "alice");
    // Three hashes were asked for and only the two held rooms are copied, so the size is 2.
    TOSK_CO_ASSERT(got.rooms.size() == 2u);
    EXPECT_EQ(got.rooms.at(hash_of(1)).host, "bob");
    EXPECT_EQ(got.rooms.at(hash_of(1)).roster.size(), 1u);
    // A held room with an empty roster is captured with no host.
    EXPECT_FALSE(got.rooms.at(hash_of(2)).host);
  });
}

}  // namespace
}  // namespace tosk_daemon::react
