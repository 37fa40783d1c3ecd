// Routing in the receive loops, admission of responders, payload hand-over
// and punching, on loopback sockets. Connections are stand-ins that record
// what they were given.
#include "tosk_p2p/transport.h"

#include <random>

#include "p2p_test_util.h"
#include "tosk_protocol/compress.h"
#include "tosk_p2p/crypto/handshake.h"

namespace tosk_p2p::test {
namespace {

namespace p2p = tosk_protocol::p2p;

// Records the ConnStart handed to start_conn; drain moves each queued command into got without
// waiting, which shows what was routed to that connection.
struct Started {
  ConnStart start;
  std::vector<conn::ConnCmd> got;
  void drain() {
    while (auto c = start.commands.try_recv()) got.push_back(std::move(*c));
  }
};

// A transport on loopback that uses FakeReader to read first messages and `known` as the daemon's
// key check, and that records starts instead of running connections.
struct Rig {
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  FakeReader reader;
  std::vector<PeerKey> known;
  std::vector<std::unique_ptr<Started>> started;
  std::shared_ptr<Transport> transport;
  std::optional<EventReceiver> events;
  SockAddr local;

  explicit Rig(Timings timings = {}) {
    TransportOptions opts;
    opts.timings = timings;
    opts.clock = clock;
    opts.read_initiator_key = reader.fn();
    // Looks in `known` at every call, so a key pushed mid-test is admitted from then on.
    opts.known_key = [this](const PeerKey& k) { return std::find(known.begin(), known.end(), k) != known.end(); };
    opts.start_conn = [this](ConnStart s) { started.push_back(std::make_unique<Started>(Started{std::move(s), {}})); };
    std::tie(transport, events) = loopback_transport(io, std::move(opts));
    // The address that peers send to; the transport has only an IPv4 loopback socket.
    local = *transport->v4_local();
  }
  // Lets the receive loop read whatever was sent to it.
  void settle() {
    // Real time for the receive loop; the manual clock does not move here.
    for (int i = 0; i < 5; ++i) {
      io.restart();
      io.run_for(2ms);
    }
  }
};

TEST(Transport, AdmittedFirstMessageStartsOneResponderFedByLaterCopies) {
  Rig rig;
  rig.known.push_back(key_of(7));
  Peer peer(rig.io);
  const auto msg = handshake_packet(42, 0, fake_message1(key_of(7)));
  peer.send(rig.local, msg);
  rig.settle();
  // A known key's step-0 message starts one responder with the packet's id, no peer set, and the
  // sender as its only candidate.
  ASSERT_EQ(rig.started.size(), 1u);
  auto& s = *rig.started[0];
  EXPECT_EQ(s.start.conn_id, 42u);
  EXPECT_FALSE(s.start.peer);
  EXPECT_EQ(s.start.candidates, std::vector<SockAddr>{peer.local()});
  peer.send(rig.local, msg);
  rig.settle();
  EXPECT_EQ(rig.started.size(), 1u);
  s.drain();
  // The second copy under the same id starts nothing more; both copies, the opening one included,
  // are queued to the one responder as Inbound.
  ASSERT_EQ(s.got.size(), 2u);
  EXPECT_EQ(std::get<conn::Inbound>(s.got[0]).from, peer.local());
  EXPECT_EQ(std::get<conn::Inbound>(s.got[1]).packet, *p2p::Packet::decode(msg));
}

TEST(Transport, StrangersAndNonOpeningPacketsCreateNothing) {
  Rig rig;
  rig.known.push_back(key_of(7));
  Peer peer(rig.io);
  std::mt19937 rng(3);
  Bytes random(96);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  // Each datagram lacks something an opening needs: a known key, step 0, a message of the fake
  // form, or a handshake body at all. The random bytes come from a fixed seed, so they are the
  // same on every run.
  const std::vector<Bytes> datagrams = {
      handshake_packet(1, 0, fake_message1(key_of(8))),  // unknown key
      handshake_packet(2, 1, fake_message1(key_of(7))),  // step 1
      handshake_packet(3, 0, random),                    // does not read
      p2p::Packet{4, p2p::Data{1, Bytes(40, 1)}}.encode(),
      p2p::Packet{5, p2p::Ack{1}}.encode(),
      p2p::Packet{6, p2p::Punch{}}.encode(),
      p2p::Packet{7, p2p::Close{}}.encode(),
      random,
      // Bytes 4..7 equal the STUN cookie: taken for STUN and dropped.
      handshake_packet(0x2112A442ull << 16, 0, fake_message1(key_of(7))),
  };
  for (const auto& d : datagrams) peer.send(rig.local, d);
  rig.settle();
  EXPECT_TRUE(rig.started.empty());
  // No reply of any kind went back to the sender.
  EXPECT_EQ(peer.poll(), std::nullopt);  // nothing answered
}

TEST(Transport, RegisteredIdAdmitsOnlyItsKeysAndStaysUsable) {
  Rig rig;
  rig.transport->expect_responder(9, "peer", {key_of(1), key_of(2)}, 30s);
  // A key outside the registration is refused; `known` is empty, so nothing else could admit it.
  rig.transport->on_datagram(handshake_packet(9, 0, fake_message1(key_of(3))), addr("127.0.0.1:1000"),
                             *std::make_unique<ReadBudget>(64));
  EXPECT_TRUE(rig.started.empty());
  ReadBudget budget(64);
  // The refusal left the registration in place, so key 2 under id 9 still starts a responder.
  rig.transport->on_datagram(handshake_packet(9, 0, fake_message1(key_of(2))), addr("127.0.0.1:1000"), budget);
  ASSERT_EQ(rig.started.size(), 1u);
  EXPECT_EQ(rig.started[0]->start.candidates, std::vector<SockAddr>{addr("127.0.0.1:1000")});
}

TEST(Transport, ExpiredRegistrationFallsBackToTheDaemonsCheck) {
  Rig rig;
  rig.transport->expect_responder(9, "peer", {key_of(1)}, 10s);
  // Moving exactly the registration's 10 s is enough for it to count as expired.
  rig.clock->advance(10s);
  ReadBudget budget(64);
  rig.transport->on_datagram(handshake_packet(9, 0, fake_message1(key_of(1))), addr("127.0.0.1:1000"), budget);
  EXPECT_TRUE(rig.started.empty());
  // With the registration gone and `known` empty, key 1 was refused; once it is added, the
  // daemon's check admits it.
  rig.known.push_back(key_of(1));
  rig.transport->on_datagram(handshake_packet(9, 0, fake_message1(key_of(1))), addr("127.0.0.1:1000"), budget);
  EXPECT_EQ(rig.started.size(), 1u);
}

// Registrations nobody follows up go when they expire, with no other offer
// or packet coming to clear them.
TEST(Transport, RegistrationsExpireOnATimer) {
  Rig rig;
  rig.transport->expect_responder(9, "alice", {key_of(1)}, 10s);
  rig.transport->expect_responder(10, "zed", {key_of(2)}, 20s);
  rig.settle();
  EXPECT_EQ(rig.transport->registered_responders(), 2u);
  // drive jumps the clock to each sleeper's deadline, so removals at exactly 10 s and 20 s show
  // that each registration goes on its own timer.
  drive(rig.io, *rig.clock, [&] { return rig.transport->registered_responders() < 2; });
  EXPECT_EQ(rig.clock->now() - Instant{}, 10s);
  drive(rig.io, *rig.clock, [&] { return rig.transport->registered_responders() == 0; });
  EXPECT_EQ(rig.clock->now() - Instant{}, 20s);
}

TEST(Transport, UnregisteredFirstMessagesAreReadAtMost64PerSecond) {
  Rig rig;
  ReadBudget budget(rig.transport->timings().first_messages_per_second);
  // 65 strangers with distinct ids share one budget; the reader runs 64 times, so the 65th is
  // dropped unread.
  for (std::uint64_t id = 1; id <= 65; ++id)
    rig.transport->on_datagram(handshake_packet(id, 0, fake_message1(key_of(5))), addr("127.0.0.1:1000"), budget);
  EXPECT_EQ(*rig.reader.reads, 64);
  // A registered id is not held back by strangers.
  rig.transport->expect_responder(100, "peer", {key_of(5)}, 30s);
  // Key 5 is not in `known`; the registration alone admits it, with the budget spent.
  rig.transport->on_datagram(handshake_packet(100, 0, fake_message1(key_of(5))), addr("127.0.0.1:1000"), budget);
  EXPECT_EQ(rig.started.size(), 1u);
  rig.clock->advance(1s);
  rig.known.push_back(key_of(5));
  // After a second the budget reads again; fill 0xAB makes new bytes, so this is not the message
  // already seen under other ids.
  rig.transport->on_datagram(handshake_packet(66, 0, fake_message1(key_of(5), 0xAB)), addr("127.0.0.1:1000"), budget);
  EXPECT_EQ(rig.started.size(), 2u);
}

TEST(Transport, AReplayedFirstMessageUnderAnotherIdIsRefused) {
  Rig rig;
  rig.known.push_back(key_of(7));
  ReadBudget budget(64);
  const Bytes message1 = fake_message1(key_of(7));
  rig.transport->on_datagram(handshake_packet(42, 0, message1), addr("127.0.0.1:1000"), budget);
  ASSERT_EQ(rig.started.size(), 1u);
  // The same bytes from another socket under new ids, at once and a minute
  // later: no second session for the key.
  rig.transport->on_datagram(handshake_packet(43, 0, message1), addr("127.0.0.1:2000"), budget);
  rig.clock->advance(60s);
  rig.transport->on_datagram(handshake_packet(44, 0, message1), addr("127.0.0.1:2000"), budget);
  EXPECT_EQ(rig.started.size(), 1u);
  // A new attempt of that key, and a registered id, are still heard.
  rig.transport->on_datagram(handshake_packet(45, 0, fake_message1(key_of(7), 0xAB)), addr("127.0.0.1:1000"), budget);
  EXPECT_EQ(rig.started.size(), 2u);
  rig.transport->expect_responder(46, "peer", {key_of(7)}, 30s);
  // Replayed bytes are refused even under an id registered for that key: the count stays at two.
  rig.transport->on_datagram(handshake_packet(46, 0, message1), addr("127.0.0.1:2000"), budget);
  EXPECT_EQ(rig.started.size(), 2u);
}

TEST(Transport, AReplayedFirstMessageGetsNoSessionAndTheKeysTrafficStaysWithItsInitiator) {
  // Real connection tasks on loopback; the test is the initiator, and a
  // second socket of its own replays its message 1 under a new id.
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  const auto initiator = tosk_protocol::crypto::X25519Secret::generate();
  TransportOptions opts;
  opts.clock = clock;
  // The daemon's check accepts only the initiator key that the test itself holds.
  opts.known_key = [key = PeerKey(initiator.public_key())](const PeerKey& k) { return k == key; };
  auto [b, events] = loopback_transport(io, std::move(opts));
  const SockAddr b_at = *b->v4_local();
  Peer genuine(io);
  Peer replayer(io);
  const auto packets_at = [](Peer& p) {
    std::vector<p2p::Packet> out;
    while (auto got = p.poll())
      if (auto packet = p2p::Packet::decode(got->first)) out.push_back(std::move(*packet));
    return out;
  };

  auto hs = crypto::noise::Handshake::initiator_ik(initiator, b->static_key().public_key());
  // Message 1 of an IK handshake with an empty payload, sent under id 21 from the genuine socket.
  const Bytes message1 = *hs->write_message({});
  genuine.send(b_at, handshake_packet(21, 0, message1));
  std::optional<Bytes> message2;
  drive(io, *clock, [&] {
    for (auto& p : packets_at(genuine))
      if (auto* h = std::get_if<p2p::Handshake>(&p.body)) message2 = h->payload;
    return message2.has_value();
  });
  ASSERT_TRUE(message2);
  // Reading message 2 completes the handshake, and into_session gives the keys to decrypt what the
  // transport sends later.
  ASSERT_TRUE(hs->read_message(*message2));
  auto session = std::move(*hs).into_session();
  ASSERT_TRUE(session);

  replayer.send(b_at, handshake_packet(22, 0, message1));
  const Instant replayed = clock->now();
  std::vector<p2p::Packet> to_replayer;
  drive(io, *clock, [&] {
    for (auto& p : packets_at(replayer)) to_replayer.push_back(std::move(p));
    // One second of fake time for any reply to reach the replayer.
    return clock->now() - replayed >= 1s;
  });
  EXPECT_TRUE(to_replayer.empty());

  // The next message for the key goes to the initiator's socket.
  const Bytes dm = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(b->send_to_peer(initiator.public_key(), dm));
  std::optional<Bytes> got;
  drive(io, *clock, [&] {
    for (auto& p : packets_at(replayer)) to_replayer.push_back(std::move(p));
    for (auto& p : packets_at(genuine))
      if (auto* d = std::get_if<p2p::Data>(&p.body)) {
        auto plain = session->decrypt(d->payload);
        // Data payloads are decrypted with the initiator's session, then unframed.
        if (plain) got = *tosk_protocol::compress::unframe(*plain);
      }
    return got.has_value();
  });
  EXPECT_EQ(got, dm);
  EXPECT_TRUE(to_replayer.empty());
}

TEST(Transport, RespondersAreBoundedPerKeyAndInAll) {
  Timings timings;
  timings.responders_per_key = 2;
  timings.responders_total = 3;
  Rig rig(timings);
  rig.known = {key_of(7), key_of(8), key_of(9)};
  ReadBudget budget(64);
  std::uint64_t id = 100;
  std::uint8_t fill = 0xA0;
  // Each dial uses a new id and a new fill byte, so it is a fresh first message, not a replay; it
  // returns true when a responder started.
  const auto dial = [&](std::uint8_t key) {
    const std::size_t before = rig.started.size();
    rig.transport->on_datagram(handshake_packet(++id, 0, fake_message1(key_of(key), ++fill)), addr("127.0.0.1:1000"),
                               budget);
    return rig.started.size() > before;
  };
  EXPECT_TRUE(dial(7));
  EXPECT_TRUE(dial(7));
  EXPECT_FALSE(dial(7));  // the key's limit
  EXPECT_TRUE(dial(8));
  EXPECT_FALSE(dial(9));  // the whole's limit
  // A connection that ends gives its place back.
  rig.started[0]->start.slot.reset();
  EXPECT_TRUE(dial(9));
  // Key 7 has one responder and room under its own limit, but the total is full again after key 9.
  EXPECT_FALSE(dial(7));
}

TEST(Transport, StalledConnectionLosesDatagramsWhileOthersAndStunGoOn) {
  Rig rig;
  rig.transport->connect_candidates(key_of(1), 11, {});
  rig.transport->connect_candidates(key_of(2), 12, {});
  ASSERT_EQ(rig.started.size(), 2u);
  Peer peer(rig.io);
  const auto punch = p2p::Packet{11, p2p::Punch{}}.encode();
  // In batches, so the kernel's socket buffer drops none of them.
  for (int i = 0; i < 300; ++i) {
    peer.send(rig.local, punch);
    if (i % 50 == 49) rig.settle();
  }
  peer.send(rig.local, p2p::Packet{12, p2p::Punch{}}.encode());
  rig.settle();
  rig.started[0]->drain();
  rig.started[1]->drain();
  // Nothing drains id 11's queue, so it stops at conn_inbound_capacity and the rest of the 300 are
  // dropped, while id 12's punch still arrives.
  EXPECT_EQ(rig.started[0]->got.size(), conn_inbound_capacity);
  // STUN answers still get through while the stalled queue stays full.
  for (int i = 0; i < 300; ++i) {
    peer.send(rig.local, punch);
    if (i % 50 == 49) rig.settle();
  }
  FakeStun stun(rig.io, *rig.clock, addr("203.0.113.9:4000"));
  EXPECT_EQ(probe_once(rig.io, *rig.clock, *rig.transport, stun), addr("203.0.113.9:4000"));
  EXPECT_EQ(rig.started[1]->got.size(), 1u);
}

TEST(Transport, ReplacedIdLosesItsHandleAndOnlyItsOwnEntryGoes) {
  Rig rig;
  rig.transport->connect_candidates(key_of(1), 11, {addr("127.0.0.1:9")});
  rig.transport->connect_candidates(key_of(1), 11, {addr("127.0.0.1:9")});
  ASSERT_EQ(rig.started.size(), 2u);
  // Dialling the same key and id again starts a second connection, and the first one's command
  // producers are gone.
  EXPECT_TRUE(rig.started[0]->start.commands.producers_gone());
  EXPECT_FALSE(rig.started[1]->start.commands.producers_gone());
  // The old connection's shutdown must not take the new one's entry.
  rig.transport->conns().remove(11, key_of(1), rig.started[0]->start.commands.queue_id());
  EXPECT_TRUE(rig.transport->has_conn(key_of(1)));
  rig.transport->conns().remove(11, key_of(1), rig.started[1]->start.commands.queue_id());
  EXPECT_FALSE(rig.transport->has_conn(key_of(1)));
}

TEST(Transport, TwoConnectionsToOneKeyTheNewerEndingFirstLeavesTheOlder) {
  Rig rig;
  rig.transport->connect_candidates(key_of(1), 11, {});
  rig.transport->connect_candidates(key_of(1), 12, {});
  // Removing the newer id 12 leaves key 1 routed to 11; a send reaches 11 as one Send command
  // whose framed bytes unframe to the payload.
  rig.transport->conns().remove(12, key_of(1), rig.started[1]->start.commands.queue_id());
  EXPECT_TRUE(rig.transport->has_conn(key_of(1)));
  const Bytes payload = {1, 2, 3};
  EXPECT_TRUE(rig.transport->send_to_peer(key_of(1), payload));
  rig.started[0]->drain();
  ASSERT_EQ(rig.started[0]->got.size(), 1u);
  auto framed = std::get<conn::Send>(rig.started[0]->got[0]).framed;
  EXPECT_EQ(*tosk_protocol::compress::unframe(framed), payload);
}

TEST(Transport, AConnectionEnteredBehindCarriesNothingWhileAnotherLives) {
  Rig rig;
  rig.transport->connect_candidates(key_of(1), 11, {});
  // A queue made by the test rather than by a started connection; id 12 is entered behind 11 for
  // key 1.
  auto [handle, receiver] = make_conn_queue(rig.io.get_executor());
  rig.transport->conns().insert(12, handle);
  rig.transport->conns().add_peer_behind(key_of(1), 12);
  const auto lands_on_12 = [&] {
    // Each call sends one payload and reports whether it reached 12's receiver; payloads routed to
    // 11 or 13 stay in their queues.
    EXPECT_TRUE(rig.transport->send_to_peer(key_of(1), Bytes{1}));
    return receiver.try_recv().has_value();
  };
  EXPECT_FALSE(lands_on_12());
  // Once the older one is gone it is the key's connection...
  rig.transport->conns().remove(11, key_of(1), rig.started[0]->start.commands.queue_id());
  EXPECT_TRUE(lands_on_12());
  // ...and entered as the newest it takes over from one dialled meanwhile.
  rig.transport->connect_candidates(key_of(1), 13, {});
  EXPECT_FALSE(lands_on_12());
  rig.transport->conns().add_peer(key_of(1), 12);
  // add_peer enters 12 as the newest again, so it takes the key back from 13.
  EXPECT_TRUE(lands_on_12());
}

TEST(Transport, SendToPeerFramesOnceAndRefusesWhatCannotGo) {
  Rig rig;
  EXPECT_FALSE(rig.transport->send_to_peer(key_of(1), Bytes{1}));  // no connection, no wait
  rig.transport->connect_candidates(key_of(1), 11, {});
  std::mt19937 rng(5);
  Bytes big(max_frame_bytes);
  for (auto& b : big) b = static_cast<std::uint8_t>(rng());
  // A payload of exactly max_frame_bytes is refused, and one byte less is accepted.
  EXPECT_FALSE(rig.transport->send_to_peer(key_of(1), big));
  big.pop_back();
  EXPECT_TRUE(rig.transport->send_to_peer(key_of(1), big));
  // The large payload took the first place in the outgoing queue, so these fill it to
  // conn_outgoing_capacity; with nothing draining it, the next send is refused.
  for (std::size_t i = 1; i < conn_outgoing_capacity; ++i) EXPECT_TRUE(rig.transport->send_to_peer(key_of(1), Bytes{1}));
  EXPECT_FALSE(rig.transport->send_to_peer(key_of(1), Bytes{1}));
}

TEST(Transport, SendWithoutSocketOfTheFamilyFails) {
  SocketSet none;
  asio::io_context io;
  std::optional<tosk_protocol::Result<std::size_t>> got;
  // With no socket in the set, send_to completes with an error whose innermost message names the
  // missing family.
  asio::co_spawn(io, none.send_to(addr("127.0.0.1:9"), Bytes{1}), [&](std::exception_ptr, auto r) { got = r; });
  io.run();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().innermost(), "no socket for address family");
}

TEST(Transport, PunchSendsSixteenPerCandidateOverFourSeconds) {
  Rig rig;
  Peer a(rig.io), b(rig.io);
  // Punches id 77 to two candidates; the done check runs after every clock jump and records the
  // fake time at which each punch was seen.
  rig.transport->punch(77, {a.local(), b.local()});
  std::vector<Instant> at_a;
  int at_b = 0;
  const Instant start = rig.clock->now();
  drive(rig.io, *rig.clock, [&] {
    while (auto got = a.poll()) {
      EXPECT_EQ(*p2p::Packet::decode(got->first), (p2p::Packet{77, p2p::Punch{}}));
      at_a.push_back(rig.clock->now());
    }
    while (b.poll()) ++at_b;
    return rig.clock->now() - start >= 5s;
  });
  EXPECT_EQ(at_a.size(), 16u);
  EXPECT_EQ(at_b, 16);
  ASSERT_FALSE(at_a.empty());
  // Sixteen sends with fifteen gaps spanning 3.75 s give one punch per candidate every 250 ms.
  EXPECT_EQ(at_a.back() - at_a.front(), Duration(15 * 250ms));
}

}  // namespace
}  // namespace tosk_p2p::test
