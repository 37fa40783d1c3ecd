// Whole tunnels on loopback: transports with their receive loops, real
// handshakes and connection tasks, time on a manual clock; admission of
// responders seen from a raw socket; delivery through a seeded lossy link.
#include "tosk_p2p/connection_task.h"

#include <random>

#include "p2p_test_util.h"
#include "support/impaired_link.h"
#include "tosk_p2p/crypto/handshake.h"

namespace tosk_p2p::test {
namespace {

namespace p2p = tosk_protocol::p2p;
using tosk_protocol::crypto::X25519Secret;

// One transport on one bound socket, with its own key and a list of keys it admits without
// registration; events are kept in got, so all, count and payloads can be called again and again
// without losing earlier ones.
struct Node {
  X25519Secret key = X25519Secret::generate();
  PeerKey pub = key.public_key();
  std::vector<PeerKey> known;
  std::shared_ptr<Transport> t;
  std::optional<EventReceiver> rx;
  std::vector<TunnelEvent> got;

  Node(asio::io_context& io, std::shared_ptr<ManualClock> clock, SockAddr bind = loopback_any()) {
    TransportOptions opts;
    opts.clock = std::move(clock);
    // The lambda captures this, so a Node must stay where it was built for as long as its
    // transport runs.
    opts.known_key = [this](const PeerKey& k) { return std::find(known.begin(), known.end(), k) != known.end(); };
    auto sock = bind_udp(io.get_executor(), bind);
    EXPECT_TRUE(sock);
    std::optional<UdpSocket> v4, v6;
    (bind.v6() ? v6 : v4) = std::move(*sock);
    std::tie(t, rx) = Transport::spawn(io.get_executor(), key.clone(), std::move(v4), std::move(v6), std::move(opts));
  }
  // Prefers the IPv4 local address and falls back to IPv6, so a Node needs at least one bound
  // family.
  SockAddr local() const { return t->v4_local() ? *t->v4_local() : *t->v6_local(); }
  // Moves every pending event into got; all, count and payloads call this first, so they always
  // see everything received so far.
  void drain() {
    while (auto e = rx->try_recv()) got.push_back(std::move(*e));
  }
  template <class T>
  std::vector<T> all() {
    drain();
    std::vector<T> out;
    for (auto& e : got)
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    return out;
  }
  template <class T>
  std::size_t count() {
    drain();
    return std::count_if(got.begin(), got.end(), [](const TunnelEvent& e) { return std::holds_alternative<T>(e); });
  }
  std::vector<Bytes> payloads() {
    std::vector<Bytes> out;
    for (auto& m : all<tunnel_event::Message>()) out.push_back(m.payload);
    return out;
  }
};

// Every Node in one test shares this io_context and manual clock; run hands drive the done
// predicate and the limit.
struct World {
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  void run(const std::function<bool()>& done, Duration limit = 60s) { drive(io, *clock, done, limit); }
  // Gives the receive loops and tasks a few turns without moving the clock.
  void settle() {
    // Five short real-time rounds. restart is needed because run_for returns with the context
    // stopped, and a stopped context would not run anything more.
    for (int i = 0; i < 5; ++i) {
      io.restart();
      io.run_for(2ms);
    }
  }
};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Tunnel, EstablishesOverLoopbackAndCarriesPayloadsBothWays) {
  World w;
  Node a(w.io, w.clock), b(w.io, w.clock);
  // b registers id 5 for a's key before a dials, so a's first message is admitted under that id.
  b.t->expect_responder(5, "peer", {a.pub}, 30s);
  a.t->connect_candidates(b.pub, 5, {b.local()});
  w.run([&] { return a.all<tunnel_event::Established>().size() == 1 && b.all<tunnel_event::Established>().size() == 1; });
  EXPECT_EQ(a.all<tunnel_event::Established>()[0], (tunnel_event::Established{b.local(), b.pub, 5}));
  EXPECT_EQ(b.all<tunnel_event::Established>()[0], (tunnel_event::Established{a.local(), a.pub, 5}));
  ASSERT_TRUE(b.t->has_conn(a.pub));

  EXPECT_TRUE(a.t->send_to_peer(b.pub, text("hello")));
  EXPECT_TRUE(a.t->send_to_peer(b.pub, text("again")));
  EXPECT_TRUE(b.t->send_to_peer(a.pub, text("back")));
  w.run([&] { return b.payloads().size() == 2 && a.payloads().size() == 1; });
  EXPECT_EQ(b.payloads(), (std::vector<Bytes>{text("hello"), text("again")}));
  EXPECT_EQ(b.all<tunnel_event::Message>()[0].peer, a.pub);
  EXPECT_EQ(a.payloads(), (std::vector<Bytes>{text("back")}));
}

// max_frame_bytes is itself refused and one byte fewer is accepted, on IPv4 and IPv6 loopback
// alike.
TEST(Tunnel, TheLargestPayloadCrossesOnBothFamiliesAndOneByteMoreIsRefused) {
  for (const char* bind : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(bind);
    World w;
    Node a(w.io, w.clock, addr(bind)), b(w.io, w.clock, addr(bind));
    b.t->expect_responder(6, "peer", {a.pub}, 30s);
    a.t->connect_candidates(b.pub, 6, {b.local()});
    w.run([&] { return a.count<tunnel_event::Established>() == 1 && b.count<tunnel_event::Established>() == 1; });
    // A fixed seed makes the payload arbitrary bytes that are still the same on every run.
    std::mt19937 rng(11);
    Bytes big(max_frame_bytes);
    for (auto& x : big) x = static_cast<std::uint8_t>(rng());
    EXPECT_FALSE(a.t->send_to_peer(b.pub, big));
    big.pop_back();
    EXPECT_TRUE(a.t->send_to_peer(b.pub, big));
    w.run([&] { return b.count<tunnel_event::Message>() == 1; }, 5s);
    EXPECT_EQ(b.payloads(), std::vector<Bytes>{big});
  }
}

// far never answers. A second dial under the same key and id replaces the first connection, which
// reports ChannelClosed and sends exactly one Close.
TEST(Tunnel, ReplacedConnectionEndsWithChannelClosedAndSendsOneClose) {
  World w;
  Node a(w.io, w.clock);
  Peer far(w.io);
  const PeerKey far_key = X25519Secret::generate().public_key();
  a.t->connect_candidates(far_key, 9, {far.local()});
  a.t->connect_candidates(far_key, 9, {far.local()});
  w.run([&] { return !a.all<tunnel_event::Closed>().empty(); }, 2s);
  EXPECT_EQ(a.all<tunnel_event::Closed>()[0], (tunnel_event::Closed{9, far_key, conn::CloseReason::ChannelClosed}));
  int closes = 0;
  // Counts the Close packets among everything far received; every datagram here is expected to
  // decode.
  while (auto d = far.poll())
    if (std::holds_alternative<p2p::Close>(p2p::Packet::decode(d->first)->body)) ++closes;
  EXPECT_EQ(closes, 1);
  // The newer connection under the same id still holds the key.
  EXPECT_TRUE(a.t->has_conn(far_key));
}

// A connection in its handshake holds the key but has no session: what is
// handed to it is lost if the handshake gives up.
TEST(Tunnel, ASessionCountsOnlyOnceTheHandshakeIsDone) {
  World w;
  Node a(w.io, w.clock), b(w.io, w.clock);
  Peer silent(w.io);
  const PeerKey silent_key = X25519Secret::generate().public_key();
  // The silent peer gets a connection but never a session, because its handshake never completes.
  a.t->connect_candidates(silent_key, 3, {silent.local()});
  w.settle();
  EXPECT_TRUE(a.t->has_conn(silent_key));
  EXPECT_FALSE(a.t->has_session(silent_key));

  b.t->expect_responder(4, "peer", {a.pub}, 30s);
  a.t->connect_candidates(b.pub, 4, {b.local()});
  w.run([&] { return a.count<tunnel_event::Established>() == 1 && b.count<tunnel_event::Established>() == 1; });
  EXPECT_TRUE(a.t->has_session(b.pub));
  EXPECT_TRUE(b.t->has_session(a.pub)) << "the responder's too";

  // Waits for the unanswered handshake to give up; after that the silent key has neither a
  // connection nor a session, while b's session is untouched.
  w.run([&] { return !a.all<tunnel_event::Closed>().empty(); }, 30s);
  EXPECT_EQ(a.all<tunnel_event::Closed>()[0].reason, conn::CloseReason::HandshakeError);
  EXPECT_FALSE(a.t->has_conn(silent_key));
  EXPECT_FALSE(a.t->has_session(silent_key));
  EXPECT_TRUE(a.t->has_session(b.pub));
}

// A daemon that stops closes its tunnels: each peer hears it at once (a
// close packet) rather than after its silence limit, and nothing starts
// again, neither a dial nor an answer.
TEST(Tunnel, ClosingAllTellsEveryPeerAndStartsNothingMore) {
  // a dials b and answers c, so close_all is tested on an initiator and a responder at once.
  World w;
  Node a(w.io, w.clock), b(w.io, w.clock), c(w.io, w.clock);
  b.t->expect_responder(1, "peer", {a.pub}, 30s);
  a.t->connect_candidates(b.pub, 1, {b.local()});
  a.t->expect_responder(2, "peer", {c.pub}, 30s);
  c.t->connect_candidates(a.pub, 2, {a.local()});
  w.run([&] { return b.count<tunnel_event::Established>() == 1 && c.count<tunnel_event::Established>() == 1; });
  ASSERT_TRUE(a.t->any_peer_connection());

  // close_all removes both connections at once, before any event is delivered.
  a.t->close_all();
  EXPECT_FALSE(a.t->has_conn(b.pub));
  EXPECT_FALSE(a.t->has_conn(c.pub));
  // Well inside either side's silence limit: only the close packet does it.
  w.run([&] { return b.count<tunnel_event::Closed>() == 1 && c.count<tunnel_event::Closed>() == 1; }, 2s);
  EXPECT_EQ(b.all<tunnel_event::Closed>()[0].reason, conn::CloseReason::ClosePacket);
  EXPECT_EQ(c.all<tunnel_event::Closed>()[0].reason, conn::CloseReason::ClosePacket);
  // a's own two connections each end with ChannelClosed.
  w.run([&] { return a.count<tunnel_event::Closed>() == 2; }, 2s);
  for (const auto& closed : a.all<tunnel_event::Closed>()) EXPECT_EQ(closed.reason, conn::CloseReason::ChannelClosed);
  EXPECT_FALSE(a.t->any_peer_connection());

  // After close_all a new dial does not even create a connection.
  a.t->connect_candidates(b.pub, 3, {b.local()});
  EXPECT_FALSE(a.t->has_conn(b.pub));
  a.t->expect_responder(4, "peer", {c.pub}, 30s);
  c.t->connect_candidates(a.pub, 4, {a.local()});
  // c's dial to a goes unanswered until c gives up; that is c's second Closed, and a gains no new
  // Established.
  w.run([&] { return c.count<tunnel_event::Closed>() == 2; }, 30s);
  EXPECT_EQ(a.count<tunnel_event::Established>(), 2u) << "the two from before only";
  EXPECT_FALSE(a.t->any_peer_connection());
}

// A raw initiator: message 1 for `responder` from `key`.
Bytes message1(const X25519Secret& key, const PeerKey& responder, std::uint64_t conn_id) {
  // IK initiator toward responder; message 1 is handshake step 0 with an empty payload.
  auto hs = crypto::noise::Handshake::initiator_ik(key, responder);
  return p2p::Packet{conn_id, p2p::Handshake{0, *hs->write_message({})}}.encode();
}

// Drains p and keeps only the datagrams that decode as packets.
std::vector<p2p::Packet> replies(Peer& p) {
  std::vector<p2p::Packet> out;
  while (auto d = p.poll())
    if (auto pk = p2p::Packet::decode(d->first)) out.push_back(*pk);
  return out;
}

std::size_t handshakes(const std::vector<p2p::Packet>& ps) {
  return std::count_if(ps.begin(), ps.end(), [](const auto& p) { return std::holds_alternative<p2p::Handshake>(p.body); });
}

// A wrong key under a registered id gets silence. The right key gets one step-1 reply of 48 bytes
// and one Established; a repeat of the same message 1 gets the identical reply and no second
// Established.
TEST(Tunnel, RegisteredIdAdmitsOnlyItsKeyAndAnswersARepeatWithTheSameMessageTwo) {
  World w;
  Node b(w.io, w.clock);
  Peer raw(w.io);
  const auto right = X25519Secret::generate();
  const auto wrong = X25519Secret::generate();
  b.t->expect_responder(21, "peer", {right.public_key()}, 30s);

  raw.send(b.local(), message1(wrong, b.pub, 21));
  w.settle();
  EXPECT_TRUE(replies(raw).empty());
  EXPECT_FALSE(b.t->has_conn(wrong.public_key()));

  const Bytes m1 = message1(right, b.pub, 21);
  raw.send(b.local(), m1);
  w.settle();
  auto first = replies(raw);
  ASSERT_EQ(handshakes(first), 1u);
  const auto m2 = std::get<p2p::Handshake>(first[0].body);
  EXPECT_EQ(m2.step, 1);
  EXPECT_EQ(m2.payload.size(), 48u);
  EXPECT_EQ(b.all<tunnel_event::Established>(),
            (std::vector<tunnel_event::Established>{{raw.local(), right.public_key(), 21}}));

  // The second copy reaches the same connection and gets the same answer
  // (once the responder's settling punches are done).
  raw.send(b.local(), m1);
  std::vector<p2p::Packet> second;
  // Punches may arrive before the repeated reply, so packets are gathered until a handshake shows
  // up.
  w.run([&] {
    for (auto& r : replies(raw)) second.push_back(r);
    return handshakes(second) > 0;
  }, 2s);
  ASSERT_EQ(handshakes(second), 1u);
  auto again = std::find_if(second.begin(), second.end(),
                            [](const auto& p) { return std::holds_alternative<p2p::Handshake>(p.body); });
  EXPECT_EQ(std::get<p2p::Handshake>(again->body), m2);
  EXPECT_EQ(b.all<tunnel_event::Established>().size(), 1u);
}

// With no registration, a message 1 from an unknown key, a handshake packet with random bytes and
// a raw random datagram all get silence; a key in known is admitted under its own id.
TEST(Tunnel, UnregisteredIdsAdmitOnlyKeysTheDaemonKnows) {
  World w;
  Node b(w.io, w.clock);
  Peer raw(w.io);
  const auto friend_key = X25519Secret::generate();
  b.known.push_back(friend_key.public_key());

  std::mt19937 rng(9);
  Bytes noise(96);
  for (auto& x : noise) x = static_cast<std::uint8_t>(rng());
  raw.send(b.local(), message1(X25519Secret::generate(), b.pub, 30));
  raw.send(b.local(), p2p::Packet{31, p2p::Handshake{0, noise}}.encode());
  raw.send(b.local(), noise);
  w.settle();
  EXPECT_TRUE(replies(raw).empty());
  EXPECT_TRUE(b.all<tunnel_event::Established>().empty());

  raw.send(b.local(), message1(friend_key, b.pub, 32));
  w.settle();
  EXPECT_EQ(handshakes(replies(raw)), 1u);
  EXPECT_EQ(b.all<tunnel_event::Established>(),
            (std::vector<tunnel_event::Established>{{raw.local(), friend_key.public_key(), 32}}));
}

// Random payloads, each at most what one frame carries.
std::vector<Bytes> random_payloads(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> size(0, max_frame_bytes - 1);
  std::vector<Bytes> out(n);
  for (auto& p : out) {
    p.resize(size(rng));
    for (auto& x : p) x = static_cast<std::uint8_t>(rng());
  }
  return out;
}

struct LossyPair {
  World w;
  Node a{w.io, w.clock}, b{w.io, w.clock};
  // A seeded impairment between a and b, so the same drops, duplicates and reorders happen on
  // every run.
  ImpairedLink link{w.io, a.local(), b.local(), Impairment{0.2, 0.1, 0.1}, 1234};

  void establish() {
    b.t->expect_responder(77, "peer", {a.pub}, 30s);
    // a dials the link's address rather than b's, so every datagram in either direction goes
    // through the impairment.
    a.t->connect_candidates(b.pub, 77, {link.address()});
    w.run([&] { return !a.all<tunnel_event::Established>().empty() && !b.all<tunnel_event::Established>().empty(); });
  }
};

TEST(Tunnel, LossyDuplicatingReorderingPathDeliversEverythingOnceInOrder) {
  LossyPair p;
  p.establish();
  ASSERT_TRUE(p.b.t->has_conn(p.a.pub));
  const auto sent = random_payloads(1000, 42);
  // A few in flight at a time: the sockets' buffers would drop a burst of
  // large datagrams wholesale, which is not the loss under test.
  constexpr std::size_t window = 4;
  // Sends four payloads, then waits until b holds at least that many messages in total, or until a
  // closes, which fails the test at that window.
  for (std::size_t i = 0; i < sent.size(); i += window) {
    const std::size_t end = std::min(sent.size(), i + window);
    for (std::size_t j = i; j < end; ++j) ASSERT_TRUE(p.a.t->send_to_peer(p.b.pub, sent[j]));
    p.w.run([&] { return p.b.count<tunnel_event::Message>() >= end || p.a.count<tunnel_event::Closed>() > 0; });
    ASSERT_EQ(p.a.count<tunnel_event::Closed>(), 0u) << "closed at payload " << i;
  }
  p.w.settle();
  const auto got = p.b.payloads();
  ASSERT_EQ(got.size(), sent.size());
  // Checked index by index: all 1000 payloads arrive, each exactly once, in the order they were
  // sent.
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[i], sent[i]) << "payload " << i;
}

TEST(Tunnel, FrozenPeerEndsTheOtherSideWithDeadTimeout) {
  LossyPair p;
  p.establish();
  ASSERT_TRUE(p.a.t->send_to_peer(p.b.pub, text("before")));
  p.w.run([&] { return p.b.payloads().size() == 1; });
  p.link.freeze(p.b.local());
  const Instant frozen = p.w.clock->now();
  // Once the link freezes, nothing from b reaches a, so only a's silence limit can end the
  // connection.
  p.w.run([&] { return !p.a.all<tunnel_event::Closed>().empty(); }, 120s);
  EXPECT_EQ(p.a.all<tunnel_event::Closed>()[0], (tunnel_event::Closed{77, p.b.pub, conn::CloseReason::DeadTimeout}));
  // Closing must come within 46 s of the freeze, that is, the 45 s silence limit plus one second.
  EXPECT_LE(p.w.clock->now() - frozen, Duration(46s));
  EXPECT_FALSE(p.a.t->has_conn(p.b.pub));
}

}  // namespace
}  // namespace tosk_p2p::test
