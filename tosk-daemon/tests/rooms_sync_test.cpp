// Room synchronisation on one daemon state ("alice") with other members
// played by devices that sign their own events: batching, posting and
// fan-out, taking in peers' events, teardown, the ticker, the effects and
// sealed casts.
#include <filesystem>

#include "room_world.h"
#include "state_events.h"
#include "tosk_daemon/react/apply.h"
#include "tosk_daemon/react/room_effects.h"
#include "tosk_daemon/rooms/heartbeat.h"
#include "tosk_daemon/relay/relay_seal.h"
#include "tosk_daemon/tunnel/p2p.h"

namespace tosk_daemon::rooms_sync {
namespace {

namespace fx = react::effect::fx;
namespace msg = tosk_protocol::peer::msg;
namespace client = tosk_protocol::signaling::client;
using tosk_config::testing::LogCapture;
using tosk_protocol::RoomEvent;
using tosk_protocol::peer::PeerMessage;
using tosk_test::Published;
using tosk_test::record_of;
using tosk_test::room_kind::Created;
using tosk_test::room_kind::Destroyed;
using tosk_test::room_kind::Joined;
using tosk_test::room_kind::Message;

TEST(BatchEvents, SplitsAtTheByteLimit) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::vector<std::vector<std::size_t>> batches;
  };
  const Case cases[] = {
      {{30000, 20000, 50000}, {{30000}, {20000}, {50000}}},
      {{20000, 20000, 1000}, {{20000, 20000}, {1000}}},
      {{20000, 20000, 960}, {{20000, 20000, 960}}},
      {{60000}, {{60000}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<RoomEvent> events;
    for (auto n : c.sizes) events.push_back(RoomEvent{.ts = static_cast<tosk_protocol::TimestampMs>(n)});
    const auto got = batch_events(events, [](const RoomEvent& e) { return static_cast<std::size_t>(e.ts); });
    std::vector<std::vector<std::size_t>> sizes;
    for (const auto& b : got) {
      sizes.emplace_back();
      for (const auto& e : b) sizes.back().push_back(static_cast<std::size_t>(e.ts));
    }
    EXPECT_EQ(sizes, c.batches) << c.sizes.size() << " events";
  }
}

class RoomSync : public tosk_test::RoomWorld {
 protected:
  void SetUp() override {
    alice();
    st->touch_peer("bob", bob.key());
  }
  template <class F>
  void go(F f) {
    run([&](rt::Executor) -> rt::Task<void> { co_await f(); });
  }
  rt::Task<void> apply(react::effect::Effect e) { co_await react::apply_effect(st, std::move(e)); }
  // Relay casts queued for bob, opened as bob.
  std::vector<PeerMessage> casts_to_bob() {
    std::vector<PeerMessage> out;
    for (const auto& c : only<client::RelayCastToDevice>(queued())) {
      EXPECT_EQ(c.to, "bob");
      out.push_back(opened_cast(bob, "alice", c));
    }
    return out;
  }
  static std::size_t joined_events(const std::vector<PeerMessage>& msgs) {
    std::size_t n = 0;
    for (const auto& m : msgs) {
      if (const auto* e = m.get_if<msg::RoomEventMsg>()) n += e->event.kind.is<Joined>() ? 1 : 0;
    }
    return n;
  }
  // A room bob created, as alice sees it after accepting his invitation.
  RoomEvent bob_created() { return by(bob, {}, Created{bob.key()}, 1000); }
};

TEST_F(RoomSync, CreatorsDestroyedEventPublishesArchivesAndTearsDown) {
  register_room({me(), record_of("bob", bob.key())});
  open(false);
  auto created = bob_created();
  go([&] { return apply(fx::RecvRoomEvents{"bob", {created}, room, std::nullopt}); });
  (void)queued();
  auto gone = by(bob, heads(), Destroyed{}, 3000);
  Published pub(*st, io.get_executor());
  go([&] { return apply(fx::RecvRoomEvents{"bob", {gone}, room, std::nullopt}); });

  EXPECT_EQ(Published::notice_codes(pub.events()), (std::vector<std::string>{"room_destroyed"}));
  EXPECT_EQ(st->room_store(room), nullptr);
  EXPECT_FALSE(st->rooms.entry(state::hash_to_room_id(room)));
  EXPECT_EQ(st->rooms.mesh_for(room), nullptr);
  EXPECT_FALSE(std::filesystem::exists(st->rooms_dir / room.to_hex())) << "the folder moved to the archive";
  EXPECT_FALSE(transcript_archived(*st, room).root_hash.empty());
  const auto sent = queued();
  EXPECT_EQ(only<client::RendezvousLeave>(sent).size(), 1u);
  EXPECT_TRUE(only<client::RelayCastToDevice>(sent).empty()) << "a destroyed room gets no Joined";
}

TEST_F(RoomSync, MembersDestroyedEventEndsNothing) {
  // Alice created the room; bob joined, then signed a Destroyed of his own.
  register_room({me(), record_of("bob", bob.key())});
  open(true);
  (void)queued();
  const auto created = heads();
  ASSERT_EQ(created.size(), 1u);
  auto joined = by(bob, created, Joined{bob.key()});
  auto gone = by(bob, {joined.event_id()}, Destroyed{}, 3000);
  LogCapture logs;
  go([&] { return apply(fx::RecvRoomEvents{"bob", {joined, gone}, room, std::nullopt}); });

  EXPECT_EQ(logs.count("room destroy from a member who does not own it dropped"), 1u);
  EXPECT_NE(st->room_store(room), nullptr);
  EXPECT_TRUE(st->rooms.entry(state::hash_to_room_id(room)));
  EXPECT_NE(st->rooms.mesh_for(room), nullptr);
  EXPECT_TRUE(std::filesystem::exists(st->rooms_dir / room.to_hex()));
  EXPECT_TRUE(only<client::RendezvousLeave>(queued()).empty());
  // The event stays in the graph: later events may name it as a parent.
  EXPECT_EQ(heads(), std::vector<tosk_protocol::EventId>{gone.event_id()});
}

TEST_F(RoomSync, AcceptingDevicePostsJoinedOnceAfterItsFirstEvents) {
  register_room({me(), record_of("bob", bob.key())});
  open(false);
  auto created = bob_created();
  go([&] { return apply(fx::RecvRoomEvents{"bob", {}, room, std::nullopt}); });
  EXPECT_EQ(joined_events(casts_to_bob()), 0u) << "an empty batch posts nothing";
  go([&] { return apply(fx::RecvRoomEvents{"bob", {created}, room, std::nullopt}); });
  EXPECT_EQ(joined_events(casts_to_bob()), 1u);
  auto line = by(bob, heads(), Message{"hi"}, 5000);
  go([&] { return apply(fx::RecvRoomEvents{"bob", {line}, room, std::nullopt}); });
  EXPECT_EQ(joined_events(casts_to_bob()), 0u);
  EXPECT_EQ(heads(), std::vector<tosk_protocol::EventId>{line.event_id()});
}

TEST_F(RoomSync, FanoutCastsToEveryDeviceOfOtherMembersOnly) {
  const auto bob_second = tosk_platform::identity::ephemeral().public_key;
  const std::vector<tosk_protocol::PeerKey> devices{bob.key(), bob_second};
  st->note_peer_devices("bob", devices);
  // The own nick listed under another key is still not sent to.
  register_room({me(), record_of("alice", tosk_protocol::testing::key_of(9)), record_of("bob", bob.key())});
  open(true);
  (void)queued();
  LogCapture logs;
  std::size_t reached = 0;
  go([&]() -> rt::Task<void> {
    tosk_protocol::RoomEventKind line(Message{"hello"});
    reached = co_await append_and_fanout(st, room, std::move(line));
  });
  EXPECT_EQ(reached, 1u);
  const auto casts = only<client::RelayCastToDevice>(queued());
  ASSERT_EQ(casts.size(), 2u);
  EXPECT_EQ(casts[0].device_key, bob.key());
  EXPECT_EQ(casts[1].device_key, bob_second);
  for (const auto& c : casts) EXPECT_EQ(c.to, "bob");
  EXPECT_EQ(logs.count("relay-cast room frame (P2P fallback)"), 1u);
  EXPECT_TRUE(opened_cast(bob, "alice", casts[0]).is<msg::RoomEventMsg>());
}

// Our own nick's other device hears room frames by cast; this device, which
// the relay lists under the same nick, gets none from itself.
TEST_F(RoomSync, ACastToTheOwnNickSkipsThisDevice) {
  const auto second = tosk_platform::identity::ephemeral().public_key;
  const std::vector<tosk_protocol::PeerKey> devices{st->our_peer_key(), second};
  st->note_peer_devices("alice", devices);
  bool cast = false;
  go([&]() -> rt::Task<void> {
    PeerMessage frame(msg::RoomHeads{room, {}});
    std::string own = "alice";
    auto casting = relay_cast_peer_msg(st, own, std::move(frame));
    cast = co_await std::move(casting);
  });
  EXPECT_TRUE(cast);
  const auto casts = only<client::RelayCastToDevice>(queued());
  ASSERT_EQ(casts.size(), 1u);
  EXPECT_EQ(casts[0].device_key, second);
}

TEST_F(RoomSync, PostWithoutStoreSignsNothing) {
  register_room({me(), record_of("bob", bob.key())});
  std::size_t reached = 9;
  go([&]() -> rt::Task<void> {
    tosk_protocol::RoomEventKind line(Message{"x"});
    reached = co_await append_and_fanout(st, room, std::move(line));
  });
  EXPECT_EQ(reached, 0u);
  EXPECT_TRUE(queued().empty());
}

TEST_F(RoomSync, TickerSendsHeadsThroughTheRelayButNeverHeartbeats) {
  register_room({me(), record_of("bob", bob.key())});
  go([&] { return heartbeat::tick(st); });
  EXPECT_TRUE(queued().empty()) << "roster without a store: heartbeats only, and those never go to the relay";
  EXPECT_TRUE(st->last_seen.get(st->our_peer_key()).has_value());

  open(true);
  (void)queued();
  go([&] { return heartbeat::tick(st); });
  const auto sent = casts_to_bob();
  ASSERT_EQ(sent.size(), 1u);
  const auto* h = sent[0].get_if<msg::RoomHeads>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->heads, heads());
}

TEST_F(RoomSync, MissingParentsOfOneEventAreWantedWithOurHeads) {
  register_room({me(), record_of("bob", bob.key())});
  open(true);
  (void)queued();
  const auto ours = heads();
  const tosk_protocol::EventId unknown = tosk_protocol::testing::key_of(5).bytes;
  auto orphan = by(bob, {unknown}, Message{"?"});

  go([&] { return apply(fx::RecvRoomEvents{"bob", {orphan}, room, std::nullopt}); });
  EXPECT_TRUE(casts_to_bob().empty()) << "a batch asks for nothing";

  auto orphan2 = by(bob, {unknown}, Message{"??"});
  go([&] { return apply(fx::RecvRoomEvent{"bob", orphan2, room, std::nullopt}); });
  const auto sent = casts_to_bob();
  ASSERT_EQ(sent.size(), 1u);
  const auto* want = sent[0].get_if<msg::RoomWant>();
  ASSERT_NE(want, nullptr);
  EXPECT_EQ(want->want, std::vector<tosk_protocol::EventId>{unknown});
  EXPECT_EQ(want->have, ours);
}

TEST_F(RoomSync, EqualHeadsSendNothing) {
  register_room({me(), record_of("bob", bob.key())});
  open(true);
  (void)queued();
  const auto ours = heads();
  go([&] { return apply(fx::RecvRoomHeads{"bob", ours, room}); });
  EXPECT_TRUE(queued().empty());
  go([&] { return apply(fx::RecvRoomHeads{"bob", {}, room}); });
  const auto sent = casts_to_bob();
  ASSERT_EQ(sent.size(), 1u) << "bob lacks our history";
  EXPECT_TRUE(sent[0].is<msg::RoomEvents>());
}

// Heads that come through a tunnel meet their own room's roster: the
// inbound path takes that room's snapshot for the reducer, so a member is
// answered and a stranger is not.
TEST_F(RoomSync, HeadsFromATunnelAreCheckedAgainstTheirRoomsRoster) {
  register_room({me(), record_of("bob", bob.key())});
  open(true);
  (void)queued();
  auto heads_from = [&](std::string nick, tosk_protocol::PeerKey key) {
    go([&] { return tunnel::react_inbound(st, nick, key, PeerMessage(msg::RoomHeads{room, {}})); });
  };
  heads_from("carol", carol.key());
  EXPECT_TRUE(queued().empty()) << "carol is no member";
  heads_from("bob", bob.key());
  const auto sent = casts_to_bob();
  ASSERT_EQ(sent.size(), 1u) << "bob lacks our history";
  EXPECT_TRUE(sent[0].is<msg::RoomEvents>());
}

// A tunnel coming up sends the peer our heads of every room it shares with
// us, and nothing to a peer who shares none.
TEST_F(RoomSync, HeadsGoToAMemberOfTheRoomOnly) {
  register_room({me(), record_of("bob", bob.key())});
  open(true);
  (void)queued();
  go([&] { return send_heads_to_peer(st, "carol"); });
  EXPECT_TRUE(queued().empty());
  go([&] { return send_heads_to_peer(st, "bob"); });
  const auto sent = casts_to_bob();
  ASSERT_EQ(sent.size(), 1u);
  const auto* h = sent[0].get_if<msg::RoomHeads>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->room, room);
  EXPECT_EQ(h->heads, heads());
}

TEST_F(RoomSync, RelayPeerListKeepsOneMemberPerNick) {
  register_room({me()});
  const auto other = tosk_protocol::testing::key_of(3);
  go([&] {
    return apply(fx::SyncMeshPeersFromRelay{
        {me(), record_of("bob", bob.key(), 2), record_of("bob", other, 3)}, room});
  });
  const auto entry = st->rooms.entry(state::hash_to_room_id(room));
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->members.size(), 2u);
  EXPECT_EQ(entry->members[0].nick.str(), "alice");
  EXPECT_EQ(entry->members[1].nick.str(), "bob");
}

// Sealed relay casts: a frame sealed by `sender` claiming to come from `from`.
class RoomCasts : public RoomSync {
 protected:
  tosk_protocol::SealedDm cast_from(const tosk_test::PeerDevice& sender, const std::string& from,
                                    const PeerMessage& m) {
    tosk_protocol::SealedInner inner;
    inner.from = from;
    inner.to = "alice";
    inner.to_device = st->our_peer_key();
    inner.channel = tosk_protocol::SealedChannel::Cast;
    inner.ts = 1;
    inner.body = tosk_protocol::encode(m);
    return *relay_seal::seal_envelope(sender.id.secret, st->our_peer_key(), inner);
  }
  PeerMessage chat(const std::string& text) {
    return PeerMessage(msg::Chat{tosk_protocol::peer::WireRoom(tosk_protocol::peer::wire_room::Private{room}), text, 1, 1});
  }
};

// A cast came through the relay, sealed: never filed as a tunnel's line.
TEST_F(RoomCasts, CastFromAMemberIsPublished) {
  register_room({me(), record_of("bob", bob.key())});
  Published pub(*st, io.get_executor());
  go([&] { return apply(fx::RecvSealedCast{"bob", cast_from(bob, "bob", chat("hey"))}); });
  const auto recs = pub.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].prov.transport, "relay_sealed");
  EXPECT_EQ(recs[0].prov.trust, "known");
}

// Bob is a verified contact, and the relay names any sender and seals with
// any key it likes (here carol's device, which it also lists for bob on the
// room's roster). Lines and acknowledgements in bob's name count only from
// his verified key: the others get one notice naming the key, his waiting
// message stays waiting, and nothing says it was delivered. An
// acknowledgement from a key that speaks for its nick (mallory's own) ends
// only what waits for that nick: with nothing waiting, nothing is said.
TEST_F(RoomCasts, OnlyAKeyThatSpeaksForTheSenderActsInItsName) {
  const std::string bob_hex = bob.key().to_hex();
  st->contacts.insert("bob", tosk_config::contacts::Contact{.routing_key_hex = bob_hex, .verified_key_hex = bob_hex});
  register_room({me(), record_of("bob", bob.key()), record_of("bob", carol.key())});
  // A message to bob on its way over his tunnel, known by its time stamp 1.
  auto sent = std::make_shared<state::OutgoingDm>(st->executor, "bob", "for bob", 1);
  sent->fields.tunnel_keys.push_back(bob.key());
  ASSERT_TRUE(st->outgoing.add(sent));
  rt::Latch* waiting = &sent->acked;
  const tosk_test::PeerDevice mallory{"mallory"};
  const PeerMessage dm_chat(msg::Chat{tosk_protocol::peer::WireRoom(tosk_protocol::peer::wire_room::Dm{}), "as bob", 1, 3});
  struct Case {
    const char* name;
    const tosk_test::PeerDevice& sender;
    std::string from;
    PeerMessage frame;
  };
  const Case forged[] = {
      {"a room line", carol, "bob", chat("as bob in the room")},
      {"a direct line", carol, "bob", dm_chat},
      {"an acknowledgement", carol, "bob", PeerMessage(msg::Ack{1})},
      {"an acknowledgement of nothing waiting", mallory, "mallory", PeerMessage(msg::Ack{1})},
  };
  Published pub(*st, io.get_executor());
  for (const auto& c : forged) {
    go([&] { return apply(fx::RecvSealedCast{c.from, cast_from(c.sender, c.from, c.frame)}); });
    for (const auto& r : pub.records()) EXPECT_TRUE(r.event.is<tosk_protocol::wire::WireEvent::System>()) << c.name;
    EXPECT_FALSE(waiting->fired()) << c.name;
    EXPECT_TRUE(st->outgoing.find("bob", 1)) << c.name;
  }
  std::vector<std::string> refused;
  for (const auto& e : pub.events()) {
    EXPECT_FALSE(e.is<tosk_protocol::wire::WireEvent::DeliveryConfirmed>());
    const auto* n = e.get_if<tosk_protocol::wire::WireEvent::System>();
    if (n != nullptr && n->value.code == "sender_key_refused") refused.push_back(n->value.msg);
  }
  ASSERT_EQ(refused.size(), 1u) << "one notice for the key, however often it speaks";
  EXPECT_NE(refused[0].find(carol.key().to_hex()), std::string::npos) << refused[0];

  go([&] { return apply(fx::RecvSealedCast{"bob", cast_from(bob, "bob", PeerMessage(msg::Ack{1}))}); });
  EXPECT_TRUE(waiting->fired());
  std::size_t confirmed = 0;
  for (const auto& e : pub.events()) confirmed += e.is<tosk_protocol::wire::WireEvent::DeliveryConfirmed>();
  EXPECT_EQ(confirmed, 1u);
}

TEST_F(RoomCasts, CastsThatTheRosterDoesNotVouchForAreDropped) {
  struct Case {
    const char* name;
    std::vector<tosk_protocol::PeerRecord> roster;
    bool forged;  // sealed by carol's device under bob's nick
  };
  const Case cases[] = {
      {"bob's nick, carol's device", {record_of("bob", bob.key()), record_of("carol", carol.key())}, true},
      {"sender not on the roster", {record_of("carol", carol.key())}, false},
  };
  for (const auto& c : cases) {
    auto roster = c.roster;
    roster.insert(roster.begin(), me());
    register_room(roster);
    Published pub(*st, io.get_executor());
    LogCapture logs;
    const auto& sender = c.forged ? carol : bob;
    go([&] { return apply(fx::RecvSealedCast{"bob", cast_from(sender, "bob", chat("x"))}); });
    EXPECT_TRUE(pub.records().empty()) << c.name;
    EXPECT_TRUE(pub.events().empty()) << c.name;
    EXPECT_EQ(logs.count("relay cast from a device not on the room's roster dropped"), 1u) << c.name;
  }
}

// Anyone can seal a cast to this device under any nick: one that changes
// nothing takes no room in the replay history, whatever key sealed it. A
// member's line does, and the same cast again is dropped before it is
// opened, not filed twice.
TEST_F(RoomCasts, OnlyACastThatActsTakesRoomInTheReplayHistory) {
  const std::string bob_hex = bob.key().to_hex();
  st->contacts.insert("bob", tosk_config::contacts::Contact{.routing_key_hex = bob_hex, .verified_key_hex = bob_hex});
  register_room({me(), record_of("bob", bob.key())});
  const tosk_test::PeerDevice mallory{"mallory"};
  auto junk = cast_from(mallory, "mallory", chat("x"));
  {
    tosk_protocol::SealedInner inner;
    inner.from = "mallory";
    inner.to = "alice";
    inner.to_device = st->our_peer_key();
    inner.channel = tosk_protocol::SealedChannel::Cast;
    inner.ts = 1;
    inner.body = tosk_protocol::Bytes(24, 0xff);
    junk = *relay_seal::seal_envelope(mallory.id.secret, st->our_peer_key(), inner);
  }
  struct Case {
    const char* name;
    std::string from;
    tosk_protocol::SealedDm cast;
  };
  const Case dropped[] = {
      {"a body that is no peer message", "mallory", junk},
      {"a line in a verified contact's name from another key", "bob", cast_from(carol, "bob", chat("as bob"))},
      {"a room line from a device not on the roster", "carol", cast_from(carol, "carol", chat("not a member"))},
  };
  Published pub(*st, io.get_executor());
  for (const auto& c : dropped) {
    go([&] { return apply(fx::RecvSealedCast{c.from, c.cast}); });
    EXPECT_EQ(st->sealed_nonces.size(), 0u) << c.name;
  }
  const auto line = cast_from(bob, "bob", chat("from bob"));
  for (int i = 0; i < 2; ++i) go([&] { return apply(fx::RecvSealedCast{"bob", line}); });
  EXPECT_EQ(st->sealed_nonces.size(), 1u);
  std::size_t lines = 0;
  for (const auto& r : pub.records()) lines += r.event.is<tosk_protocol::wire::WireEvent::PeerMessage>();
  EXPECT_EQ(lines, 1u);
}

// The two limits of the graph's acceptance, handled where events are shown.
TEST_F(RoomSync, MessageBeforeItsAuthorsJoinConvergesAfterOneHeadsExchange) {
  register_room({me(), record_of("bob", bob.key()), record_of("carol", carol.key())});
  open(false);
  auto created = bob_created();
  auto joined = by(carol, {created.event_id()}, Joined{carol.key()}, 1500);
  // Carol's line follows bob's Created only: her Joined is not its ancestor.
  auto line = by(carol, {created.event_id()}, Message{"early"}, 1600);
  go([&] { return apply(fx::RecvRoomEvents{"bob", {created, line}, room, std::nullopt}); });
  EXPECT_EQ(heads().size(), 1u) << "the line is refused, not remembered";

  // The heads exchange: bob holds all three and sends what alice lacks.
  tosk_mesh::dag::RoomDag full(room);
  const std::vector<tosk_protocol::PeerRecord> roster{record_of("bob", bob.key()), record_of("carol", carol.key())};
  for (const auto& e : {created, joined, line}) (void)full.insert(e, roster, 1);
  std::vector<RoomEvent> missing;
  for (const auto* e : full.missing_closure(full.heads(), heads())) missing.push_back(*e);
  go([&] { return apply(fx::RecvRoomEvents{"bob", missing, room, std::nullopt}); });
  // Alice's own Joined followed the first batch: bob takes it from her.
  std::vector<RoomEvent> hers;
  for (const auto& m : casts_to_bob()) {
    if (const auto* e = m.get_if<msg::RoomEventMsg>()) hers.push_back(e->event);
  }
  for (const auto& e : hers) (void)full.insert(e, roster, 1);
  EXPECT_EQ(root_hash(), tosk_protocol::hex::encode(full.root_hash()));
}

TEST_F(RoomSync, ForgedJoinShowsTheImpostorUnverifiedOnce) {
  register_room({me(), record_of("bob", bob.key()), record_of("carol", carol.key())});
  open(true);
  (void)queued();
  const auto created = heads();
  auto real = by(bob, created, Joined{bob.key()});
  // Carol's key claims bob's nick and peer key.
  auto forged = RoomEvent::sign(room, created, 2100, "bob", Joined{bob.key()}, carol.id.signing_key());
  Published pub(*st, io.get_executor());
  go([&] { return apply(fx::RecvRoomEvents{"bob", {real, forged}, room, std::nullopt}); });
  auto line1 = RoomEvent::sign(room, heads(), 3000, "carol", Message{"one"}, carol.id.signing_key());
  go([&] { return apply(fx::RecvRoomEvents{"carol", {line1}, room, std::nullopt}); });
  auto line2 = RoomEvent::sign(room, heads(), 3100, "carol", Message{"two"}, carol.id.signing_key());
  go([&] { return apply(fx::RecvRoomEvents{"carol", {line2}, room, std::nullopt}); });
  std::vector<std::string> trust;
  for (const auto& r : pub.records()) {
    if (!r.event.is<tosk_protocol::wire::WireEvent::System>() || r.prov.from == "bob") trust.push_back(r.prov.trust);
  }
  // Bob's own join came first and alone; everything carol's key signs after
  // claiming the same member is unverified.
  EXPECT_EQ(trust, (std::vector<std::string>{"signed", "unverified", "unverified", "unverified"}));
  const auto codes = Published::notice_codes(pub.events());
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "room_member_conflict"), 1);

  // Another member takes the same events in and reaches the same root.
  std::vector<RoomEvent> held;
  run([&](rt::Executor) -> rt::Task<void> {
    auto store = st->room_store(room);
    auto lock = co_await store->mu.lock();
    for (const auto* e : store->value.dag().linearize()) held.push_back(*e);
  });
  ASSERT_EQ(held.size(), 5u) << "created, both joins, both lines";
  tosk_mesh::dag::RoomDag other(room);
  const std::vector<tosk_protocol::PeerRecord> roster{me(), record_of("bob", bob.key()), record_of("carol", carol.key())};
  for (const auto& e : held) (void)other.insert(e, roster, 1);
  EXPECT_EQ(root_hash(), tosk_protocol::hex::encode(other.root_hash()));
}

// Bob is a verified contact, and the relay's roster lists a device of its
// own (carol's here) as bob. What that device signs as bob is not his: it is
// shown unverified, under bob's nick with the device beside it, live and in
// the room's history, and the conflict is announced.
TEST_F(RoomSync, AVerifiedMembersNickOnAnotherDeviceIsShownApart) {
  const std::string bob_hex = bob.key().to_hex();
  st->contacts.insert("bob", tosk_config::contacts::Contact{.routing_key_hex = bob_hex, .verified_key_hex = bob_hex});
  register_room({me(), record_of("bob", carol.key())});
  open(true);
  (void)queued();
  auto joined = RoomEvent::sign(room, heads(), 2100, "bob", Joined{carol.key()}, carol.id.signing_key());
  auto line = RoomEvent::sign(room, {joined.event_id()}, 2200, "bob", Message{"as bob"}, carol.id.signing_key());
  Published pub(*st, io.get_executor());
  go([&] { return apply(fx::RecvRoomEvents{"bob", {joined, line}, room, carol.key()}); });
  const std::string shown = "bob (unverified device " + carol.key().to_hex().substr(0, 16) + "\u2026)";
  std::vector<std::pair<std::string, std::string>> lines;  // (from, trust)
  for (const auto& r : pub.records()) {
    if (const auto* m = r.event.get_if<tosk_protocol::wire::WireEvent::PeerMessage>()) {
      EXPECT_EQ(m->value.from, shown);
      lines.emplace_back(r.prov.from, r.prov.trust);
    }
  }
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{{shown, "unverified"}}));
  const auto codes = Published::notice_codes(pub.events());
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "room_member_conflict"), 1);

  std::vector<tosk_protocol::wire::WireEvent> history;
  run([&](rt::Executor) -> rt::Task<void> {
    auto store = st->room_store(room);
    auto lock = co_await store->mu.lock();
    const auto& dag = store->value.dag();
    history = transcript_events(*st, dag, dag.linearize(), state::hash_to_room_id(room), "den");
  });
  std::size_t shown_lines = 0;
  for (const auto& e : history) {
    if (const auto* m = e.get_if<tosk_protocol::wire::WireEvent::PeerMessage>()) {
      EXPECT_EQ(m->value.from, shown);
      ++shown_lines;
    }
  }
  EXPECT_EQ(shown_lines, 1u);
}

}  // namespace
}  // namespace tosk_daemon::rooms_sync
