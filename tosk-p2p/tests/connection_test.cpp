// The connection rules on plain values: two connections wired back to back
// by hand, time moved by hand, every datagram and event inspected.
#include "tosk_p2p/connection.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "tosk_protocol/compress.h"

namespace tosk_p2p::conn {
namespace {

namespace p2p = tosk_protocol::p2p;
using namespace std::chrono_literals;
using tosk_protocol::Bytes;
using tosk_protocol::PeerKey;
using tosk_protocol::crypto::X25519Secret;

// The text must parse, since the optional is dereferenced without a check.
SockAddr at(std::string_view text) { return *SockAddr::parse(text); }

const SockAddr a_addr = at("192.0.2.2:4000");
const SockAddr b_addr = at("198.51.100.2:5000");
// Never a candidate for either side, so nothing from it should fix an address or count as a sign
// of life.
const SockAddr stranger = at("203.0.113.66:6000");

// Payloads go to on_send already framed, just as the receiver unframes them; unframed bytes close
// the receiver, as the last test shows.
Bytes framed(std::string_view text) {
  Bytes out;
  EXPECT_TRUE(tosk_protocol::compress::frame(tosk_protocol::as_bytes(text), out));
  return out;
}

// Keeps one connection's actions in several views: outbox for Link::deliver, sent decoded for
// counting, log for order, events from Report and entered keys from EnterPeer.
struct Side {
  std::optional<Connection> c;
  SockAddr self;
  std::deque<action::Send> outbox;  // not yet delivered
  std::vector<p2p::Packet> sent;    // everything sent, decoded
  std::vector<Action> log;          // every action, in order
  std::vector<TunnelEvent> events;
  std::vector<PeerKey> entered;

  // Every Send is both recorded and queued for delivery; actions of other kinds, such as Pause,
  // appear only in log.
  void take(Actions acts) {
    for (auto& a : acts) {
      log.push_back(a);
      if (auto* s = std::get_if<action::Send>(&a)) {
        sent.push_back(*p2p::Packet::decode(s->datagram));
        outbox.push_back(*s);
      } else if (auto* r = std::get_if<action::Report>(&a)) {
        events.push_back(r->event);
      } else if (auto* e = std::get_if<action::EnterPeer>(&a)) {
        entered.push_back(e->key);
      }
    }
  }
  template <class T>
  std::size_t count_sent() const {
    return std::count_if(sent.begin(), sent.end(), [](const p2p::Packet& p) { return std::holds_alternative<T>(p.body); });
  }
  std::vector<Bytes> messages() const {
    std::vector<Bytes> out;
    for (const auto& e : events)
      if (auto* m = std::get_if<tunnel_event::Message>(&e)) out.push_back(m->payload);
    return out;
  }
};

// `a` dials `b`; `b` is the responder the transport would have made for a's
// first message.
struct Link {
  // Starts at the zero Instant and moves only when a test moves it.
  Instant now{};
  X25519Secret ka = X25519Secret::generate();
  X25519Secret kb = X25519Secret::generate();
  Side a, b;

  explicit Link(std::vector<SockAddr> a_candidates = {b_addr}) {
    a.self = a_addr;
    b.self = b_addr;
    // Both sides use connection id 7. a dials knowing kb's public key; b starts with no peer key
    // and a_addr as its only candidate, as the transport would build it for an incoming message 1.
    a.c.emplace(7, kb.public_key(), ka.clone(), std::move(a_candidates), Timings{}, now);
    b.c.emplace(7, std::nullopt, kb.clone(), std::vector<SockAddr>{a_addr}, Timings{}, now);
  }
  void start() { a.take(a.c->start(now)); }
  // Takes the whole outbox before delivering, so datagrams queued during delivery wait for the
  // next round. Sends addressed anywhere but to.self are dropped, which is how a candidate nobody
  // listens on behaves.
  void deliver(Side& from, Side& to) {
    auto box = std::move(from.outbox);
    from.outbox.clear();
    for (auto& s : box)
      if (s.to == to.self) to.take(to.c->on_datagram(now, from.self, *p2p::Packet::decode(s.datagram)));
  }
  // Delivers both ways until nothing is in flight.
  void pump() {
    // Ends only once neither side sends anything more in answer, so every exchange pumped here
    // must die down.
    while (!a.outbox.empty() || !b.outbox.empty()) {
      deliver(a, b);
      deliver(b, a);
    }
  }
  void establish() {
    start();
    pump();
    ASSERT_TRUE(a.c->established());
    ASSERT_TRUE(b.c->established());
  }
  void tick_both() {
    a.take(a.c->on_tick(now));
    b.take(b.c->on_tick(now));
  }
};

TEST(Connection, HandshakeEstablishesBothSidesAndCarriesPayloadsInOrder) {
  Link l;
  l.establish();
  ASSERT_FALSE(l.a.sent.empty());
  // IK message 1 is 96 bytes and message 2 is 48, since neither carries a payload.
  const auto& m1 = std::get<p2p::Handshake>(l.a.sent[0].body);
  EXPECT_EQ(m1.step, 0);
  EXPECT_EQ(m1.payload.size(), 96u);
  const auto& m2 = std::get<p2p::Handshake>(l.b.sent[0].body);
  EXPECT_EQ(m2.step, 1);
  EXPECT_EQ(m2.payload.size(), 48u);

  ASSERT_EQ(l.a.events.size(), 1u);
  EXPECT_EQ(std::get<tunnel_event::Established>(l.a.events[0]),
            (tunnel_event::Established{b_addr, l.kb.public_key(), 7}));
  ASSERT_EQ(l.b.events.size(), 1u);
  EXPECT_EQ(std::get<tunnel_event::Established>(l.b.events[0]),
            (tunnel_event::Established{a_addr, l.ka.public_key(), 7}));
  EXPECT_EQ(l.b.entered, std::vector<PeerKey>{l.ka.public_key()});
  EXPECT_EQ(l.b.c->peer(), l.ka.public_key());

  for (auto text : {"one", "two", "three"}) l.a.take(l.a.c->on_send(l.now, framed(text)));
  l.b.take(l.b.c->on_send(l.now, framed("back")));
  l.pump();
  EXPECT_EQ(l.b.messages(), (std::vector<Bytes>{{'o', 'n', 'e'}, {'t', 'w', 'o'}, {'t', 'h', 'r', 'e', 'e'}}));
  EXPECT_EQ(l.a.messages(), (std::vector<Bytes>{{'b', 'a', 'c', 'k'}}));
  // Everything was acknowledged: nothing is resent.
  const auto data_before = l.a.count_sent<p2p::Data>();
  l.now += 1s;
  l.a.take(l.a.c->on_tick(l.now));
  EXPECT_EQ(l.a.count_sent<p2p::Data>(), data_before);
}

TEST(Connection, UnansweredInitiatorSendsMessageOneTwentyTimesThenGivesUp) {
  Link l;
  l.start();
  const Instant t0 = l.now;
  // Ticks every 200 ms without ever answering; the give-up comes on the tick at 3.8 s, after 20
  // message 1s in total, with HandshakeError and no Established.
  while (!l.a.c->closing()) {
    l.a.take(l.a.c->on_tick(l.now));
    if (!l.a.c->closing()) l.now += 200ms;
  }
  EXPECT_EQ(l.a.count_sent<p2p::Handshake>(), 20u);
  EXPECT_EQ(l.now - t0, Duration(3800ms));
  EXPECT_TRUE(l.a.events.empty());
  EXPECT_EQ(l.a.c->closed(), (tunnel_event::Closed{7, l.kb.public_key(), CloseReason::HandshakeError}));
}

TEST(Connection, GarbledMessageTwoChangesNothingAndTheRightOneThenReads) {
  Link l;
  l.start();
  l.deliver(l.a, l.b);
  ASSERT_FALSE(l.b.outbox.empty());
  auto good = *p2p::Packet::decode(l.b.outbox.front().datagram);
  ASSERT_TRUE(std::holds_alternative<p2p::Handshake>(good.body));
  l.b.outbox.clear();
  auto bad = good;
  // Flips one bit in message 2. a ignores the bad copy, fixing no address and staying
  // unestablished, and still accepts the genuine copy afterwards.
  std::get<p2p::Handshake>(bad.body).payload[20] ^= 1;
  l.a.take(l.a.c->on_datagram(l.now, b_addr, bad));
  EXPECT_FALSE(l.a.c->established());
  EXPECT_EQ(l.a.c->addr(), std::nullopt);
  l.a.take(l.a.c->on_datagram(l.now, b_addr, good));
  EXPECT_TRUE(l.a.c->established());
}

// The test's own Noise initiator in place of `a`: it speaks raw packets to
// `b` and can make any ciphertext a real peer could, e.g. of any number.
struct RawInitiator {
  std::optional<crypto::noise::Session> session;
  std::uint64_t next = 0;

  explicit RawInitiator(Link& l) {
    auto hs = crypto::noise::Handshake::initiator_ik(l.ka, l.kb.public_key());
    l.b.take(l.b.c->on_datagram(l.now, a_addr, p2p::Packet{7, p2p::Handshake{0, *hs->write_message({})}}));
    // b's first sent packet is its message 2, which completes the raw initiator's handshake.
    EXPECT_TRUE(hs->read_message(std::get<p2p::Handshake>(l.b.sent.at(0).body).payload));
    session.emplace(*std::move(*hs).into_session());
  }
  // The ciphertext of `plain` as the peer's `n`th; every earlier number is
  // used up on the way.
  Bytes nth(std::uint64_t n, const Bytes& plain) {
    Bytes c;
    // Encrypts again and again to spend each nonce up to n. Numbers below next cannot be made
    // again: for such an n the loop does not run and an empty Bytes is returned.
    while (next <= n) {
      c = *session->encrypt(plain);
      ++next;
    }
    return c;
  }
};

TEST(Connection, OnlyAnAuthenticatedPacketFixesThePeerAddress) {
  const SockAddr other = at("198.51.100.3:5001");
  // a has two candidates and lists other first.
  Link l({other, b_addr});
  l.start();
  // A punch from anywhere fixes nothing.
  l.a.take(l.a.c->on_datagram(l.now, stranger, p2p::Packet{7, p2p::Punch{}}));
  EXPECT_EQ(l.a.c->addr(), std::nullopt);
  l.a.sent.clear();
  l.a.outbox.clear();
  l.a.take(l.a.c->on_tick(l.now));
  // Message 1 goes to each candidate in list order while no address is fixed.
  ASSERT_EQ(l.a.outbox.size(), 2u);  // message 1 still goes to every candidate
  EXPECT_EQ(l.a.outbox[0].to, other);
  EXPECT_EQ(l.a.outbox[1].to, b_addr);
  l.pump();
  // Only b_addr answered with a genuine message 2, so it becomes the address.
  EXPECT_EQ(l.a.c->addr(), b_addr);

  // From now on another source is not heard, not even as life.
  const Instant answered = l.now;
  // A punch from other every 200 ms counts for nothing, and a dies exactly 45 s after the answer.
  while (!l.a.c->closing()) {
    l.now += 200ms;
    l.a.take(l.a.c->on_datagram(l.now, other, p2p::Packet{7, p2p::Punch{}}));
    l.a.take(l.a.c->on_tick(l.now));
  }
  EXPECT_EQ(l.a.c->close_reason(), CloseReason::DeadTimeout);
  EXPECT_EQ(l.now - answered, Duration(45s));
}

TEST(Connection, EstablishedResponderStaysUpAndAnswersOnlyARepeatedMessageOne) {
  Link l;
  l.establish();
  const auto m1 = l.a.sent[0];
  const auto m2 = l.b.sent[0];
  // 300 steps of 200 ms make 60 s, past the 45 s silence limit; keep-alives every 15 s keep both
  // sides up.
  for (int i = 0; i < 60 * 5; ++i) {
    l.now += 200ms;
    l.tick_both();
    l.pump();
  }
  EXPECT_FALSE(l.a.c->closing());
  EXPECT_FALSE(l.b.c->closing());
  EXPECT_EQ(l.b.count_sent<p2p::Handshake>(), 1u);
  EXPECT_GE(l.b.count_sent<p2p::Punch>(), 4u);  // keep-alives kept both up

  // The initiator's message 1 again (its message 2 was lost): the same answer.
  l.b.sent.clear();
  // A repeated message 1 from the peer's address gets the stored message 2 byte for byte, not a
  // new handshake.
  l.b.take(l.b.c->on_datagram(l.now, a_addr, m1));
  ASSERT_EQ(l.b.sent.size(), 1u);
  EXPECT_EQ(l.b.sent[0], m2);
  // Another message 1, or the right one from elsewhere: nothing.
  auto other = X25519Secret::generate();
  auto hs = crypto::noise::Handshake::initiator_ik(other, l.kb.public_key());
  auto fresh = p2p::Packet{7, p2p::Handshake{0, *hs->write_message({})}};
  // A message 1 from another key, or the right one from the stranger's address, gets no reply and
  // leaves the peer unchanged.
  l.b.take(l.b.c->on_datagram(l.now, a_addr, fresh));
  l.b.take(l.b.c->on_datagram(l.now, stranger, m1));
  EXPECT_EQ(l.b.sent.size(), 1u);
  EXPECT_EQ(l.b.c->peer(), l.ka.public_key());
}

TEST(Connection, SilentPeerGetsKeepAlivesEveryFifteenSecondsAndIsDeadAtFortyFive) {
  Link l;
  l.establish();
  const Instant t0 = l.now;
  l.a.log.clear();
  std::vector<Duration> punches;
  while (!l.a.c->closing()) {
    l.now += 200ms;
    const auto before = l.a.count_sent<p2p::Punch>();
    l.a.take(l.a.c->on_tick(l.now));
    if (l.a.count_sent<p2p::Punch>() > before) punches.push_back(l.now - t0);
  }
  // Punches go at 15, 30 and 45 s of silence, and the connection is dead at 45 s.
  EXPECT_EQ(punches, (std::vector<Duration>{15s, 30s, 45s}));
  EXPECT_EQ(l.now - t0, Duration(45s));
  EXPECT_EQ(l.a.c->close_reason(), CloseReason::DeadTimeout);
}

TEST(Connection, UnacknowledgedPayloadIsSentNineTimesThenTheConnectionIsDead) {
  Link l;
  l.establish();
  l.a.sent.clear();
  l.a.take(l.a.c->on_send(l.now, framed("lost")));
  const Instant t0 = l.now;
  while (!l.a.c->closing()) {
    l.now += 200ms;
    l.a.take(l.a.c->on_tick(l.now));
  }
  // The one payload is sent 9 times in total before DeadTimeout at 3.2 s.
  EXPECT_EQ(l.a.count_sent<p2p::Data>(), 9u);
  EXPECT_EQ(l.now - t0, Duration(3200ms));
  EXPECT_EQ(l.a.c->closed().reason, CloseReason::DeadTimeout);
}

TEST(Connection, DataFarAheadIsDroppedUnacknowledged) {
  Link l;
  RawInitiator peer(l);
  l.b.take(l.b.c->on_datagram(l.now, a_addr, p2p::Packet{7, p2p::Data{0, peer.nth(0, framed("first"))}}));
  // Made in ascending order because nth cannot go back to an earlier number.
  const Bytes at_limit = peer.nth(1 + 1024, framed("x"));
  const Bytes beyond = peer.nth(1 + 1025, framed("x"));
  l.b.sent.clear();
  // With 0 received, 1 + 1025 is past the reorder window, so it is dropped with no ack.
  l.b.take(l.b.c->on_datagram(l.now, a_addr, p2p::Packet{7, p2p::Data{1 + 1025, beyond}}));
  EXPECT_TRUE(l.b.sent.empty());
  l.b.take(l.b.c->on_datagram(l.now, a_addr, p2p::Packet{7, p2p::Data{1 + 1024, at_limit}}));
  // 1 + 1024 is at the window's edge, so it is kept early and acknowledged; the ack still names 0,
  // the last number received in order.
  ASSERT_EQ(l.b.sent.size(), 1u);
  EXPECT_EQ(l.b.sent[0], (p2p::Packet{7, p2p::Ack{0}}));
  EXPECT_FALSE(l.b.c->closing());
}

TEST(Connection, AHostilePeerPinsNoMoreThanTheReorderCap) {
  // An admitted peer sends the largest data packets it can, numbers 1 to
  // 1024, never 0: all genuine, all early.
  Link l;
  RawInitiator peer(l);
  const Bytes big(crypto::noise::max_plaintext_len - 46, 0x5A);
  peer.nth(0, big);
  for (std::uint64_t seq = 1; seq <= reliable::max_ahead; ++seq)
    l.b.take(l.b.c->on_datagram(l.now, a_addr, p2p::Packet{7, p2p::Data{seq, peer.nth(seq, big)}}));
  EXPECT_FALSE(l.b.c->closing());
  // The buffered total stays within max_buffered_bytes yet within one payload of it, so the byte
  // cap, not the window, stops the buffering.
  EXPECT_LE(l.b.c->buffered_bytes(), reliable::max_buffered_bytes);
  EXPECT_GT(l.b.c->buffered_bytes(), reliable::max_buffered_bytes - big.size());
}

TEST(Connection, ForgedEarlyDataIsNotKeptAndClosesTheConnection) {
  Link l;
  l.establish();
  l.b.sent.clear();
  // Sequence 5 is inside the window, so the junk is decrypted; that fails, nothing is buffered or
  // acknowledged, and the connection closes.
  l.b.take(l.b.c->on_datagram(l.now, a_addr, p2p::Packet{7, p2p::Data{5, Bytes(60000, 1)}}));
  EXPECT_EQ(l.b.c->buffered_bytes(), 0u);
  EXPECT_TRUE(l.b.sent.empty());
  EXPECT_EQ(l.b.c->close_reason(), CloseReason::DecryptError);
}

// After the last genuine exchange, unproven packets every 10 s keep nothing alive: b dies 45 s
// later as if silent.
TEST(Connection, OnlyWhatThePeerProvedKeepsTheConnectionAlive) {
  Link l;
  l.establish();
  l.a.take(l.a.c->on_send(l.now, framed("hello")));
  l.pump();
  const Instant t0 = l.now;
  std::mt19937 rng(11);
  Bytes junk(96);
  for (auto& byte : junk) byte = static_cast<std::uint8_t>(rng());
  // Every 10 s from the proven address: a message 1 that does not read, and
  // data beyond the window and repeats that need no decrypting.
  const std::vector<decltype(p2p::Packet::body)> unproven = {
      p2p::Handshake{0, junk}, p2p::Data{5000, junk}, p2p::Data{0, junk}};
  while (!l.b.c->closing() && l.now - t0 < 120s) {
    l.now += 200ms;
    if ((l.now - t0) % 10s == Duration::zero())
      for (const auto& body : unproven) l.b.take(l.b.c->on_datagram(l.now, a_addr, p2p::Packet{7, body}));
    l.b.take(l.b.c->on_tick(l.now));
  }
  EXPECT_EQ(l.b.c->close_reason(), CloseReason::DeadTimeout);
  EXPECT_EQ(l.now - t0, Duration(45s));
}

// b first enters a's key behind the key's other connections, since a message 1 can be replayed.
// Once a's data decrypts it enters the key again as the newest, and the second payload adds no
// further entry.
TEST(Connection, AResponderIsEnteredBehindUntilThePeersDataDecrypts) {
  Link l;
  l.establish();
  const auto entries = [](const Side& side) {
    std::vector<std::pair<PeerKey, bool>> out;
    for (const auto& act : side.log)
      if (auto* e = std::get_if<action::EnterPeer>(&act)) out.emplace_back(e->key, e->behind);
    return out;
  };
  // A message 1 anyone could have replayed: behind the key's others.
  EXPECT_EQ(entries(l.b), (std::vector<std::pair<PeerKey, bool>>{{l.ka.public_key(), true}}));
  // The initiator's message 2 proved the responder: entered as the newest.
  EXPECT_EQ(entries(l.a), (std::vector<std::pair<PeerKey, bool>>{{l.kb.public_key(), false}}));
  for (const char* text : {"one", "two"}) {
    l.a.take(l.a.c->on_send(l.now, framed(text)));
    l.pump();
  }
  EXPECT_EQ(entries(l.b), (std::vector<std::pair<PeerKey, bool>>{{l.ka.public_key(), true},
                                                                  {l.ka.public_key(), false}}));
  EXPECT_EQ(l.b.messages().size(), 2u);
}

// b has received no message 1 here, so it has no session; Data, Ack and Close get no answer and do
// not close it.
TEST(Connection, PacketsThatNeedASessionAreIgnoredBeforeIt) {
  Link l;
  l.start();
  for (const auto& body : std::vector<decltype(p2p::Packet::body)>{p2p::Data{0, Bytes(40, 1)}, p2p::Ack{0}, p2p::Close{}})
    l.b.take(l.b.c->on_datagram(l.now, a_addr, p2p::Packet{7, body}));
  EXPECT_TRUE(l.b.sent.empty());
  EXPECT_FALSE(l.b.c->closing());
}

TEST(Connection, ClosePacketAfterTheSessionEndsItWithoutAnAnswer) {
  Link l;
  l.establish();
  l.a.sent.clear();
  l.a.take(l.a.c->on_datagram(l.now, b_addr, p2p::Packet{7, p2p::Close{}}));
  EXPECT_EQ(l.a.c->close_reason(), CloseReason::ClosePacket);
  EXPECT_EQ(l.a.count_sent<p2p::Close>(), 0u);
}

TEST(Connection, QueuedPayloadsGoRightAfterEstablishedAndBeforeThePunches) {
  Link l;
  l.start();
  // Payloads handed over before the handshake completes wait in a queue.
  l.a.take(l.a.c->on_send(l.now, framed("early 1")));
  l.a.take(l.a.c->on_send(l.now, framed("early 2")));
  EXPECT_EQ(l.a.c->queued(), 2u);
  l.a.log.clear();
  l.deliver(l.a, l.b);
  l.deliver(l.b, l.a);
  std::vector<std::string> kinds;
  for (const auto& act : l.a.log) {
    if (std::holds_alternative<action::Report>(act)) kinds.push_back("established");
    if (std::holds_alternative<action::EnterPeer>(act)) kinds.push_back("enter");
    if (std::holds_alternative<action::Pause>(act)) kinds.push_back("pause");
    if (auto* s = std::get_if<action::Send>(&act)) {
      auto p = *p2p::Packet::decode(s->datagram);
      kinds.push_back(std::holds_alternative<p2p::Data>(p.body) ? "data" : "punch");
    }
  }
  // On message 2 the order is enter, established, both queued payloads, then three punch and pause
  // pairs.
  EXPECT_EQ(kinds, (std::vector<std::string>{"enter", "established", "data", "data", "punch", "pause", "punch",
                                             "pause", "punch", "pause"}));
  l.pump();
  EXPECT_EQ(l.b.messages().size(), 2u);
}

TEST(Connection, LostCommandsSendOneClosePacket) {
  Link l;
  l.establish();
  l.a.sent.clear();
  // Losing the command channel sends exactly one Close and ends with ChannelClosed.
  l.a.take(l.a.c->on_commands_closed(l.now));
  EXPECT_EQ(l.a.sent, (std::vector<p2p::Packet>{{7, p2p::Close{}}}));
  EXPECT_EQ(l.a.c->closed(), (tunnel_event::Closed{7, l.kb.public_key(), CloseReason::ChannelClosed}));
}

TEST(Connection, BadCiphertextOrBadFrameClosesTheReceiver) {
  {
    Link l;
    l.establish();
    // Junk as the first data fails to decrypt and closes with DecryptError.
    l.b.take(l.b.c->on_datagram(l.now, a_addr, p2p::Packet{7, p2p::Data{0, Bytes(40, 1)}}));
    EXPECT_EQ(l.b.c->close_reason(), CloseReason::DecryptError);
  }
  {
    Link l;
    l.establish();
    // The sender passes the bytes on unchecked; the receiver fails to unframe them, closes with
    // UnframeError and delivers nothing.
    l.a.take(l.a.c->on_send(l.now, Bytes{0xFF, 1, 2}));  // not a frame
    l.pump();
    EXPECT_EQ(l.b.c->close_reason(), CloseReason::UnframeError);
    EXPECT_TRUE(l.b.messages().empty());
  }
}

}  // namespace
}  // namespace tosk_p2p::conn
