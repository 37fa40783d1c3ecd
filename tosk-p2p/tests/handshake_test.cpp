/*
 * Drives the Noise IK handshake between fresh key pairs, and the transport sessions it yields.
 * Each test builds a Pair, passes message 1 from initiator to responder and message 2 back, then
 * turns both sides into sessions with into_session. Reads and writes must alternate in that order,
 * and the tests require a failed step to leave the handshake state as it was, so the right message
 * still works afterwards. Session tests check that each side's nonce counts only messages that
 * succeeded, so replays, skipped messages and oversized data are refused.
 */
#include "tosk_p2p/crypto/handshake.h"

#include <gtest/gtest.h>

#include "tosk_p2p/crypto/noise_testing.h"
#include "tosk_protocol/crypto/random.h"

namespace tosk_p2p::crypto::noise {
namespace {

using tosk_protocol::as_bytes;
using tosk_protocol::as_chars;
using tosk_protocol::Error;

// The last entry of the error's chain; the tests compare it with the context string each operation
// adds, such as "noise handshake read".
std::string outer(const Error& e) { return e.chain().back(); }

// Each Pair has new static keys. Under IK the initiator is built knowing the responder's public
// key, while the responder learns the initiator's key only from message 1.
struct Pair {
  X25519Secret i_static = X25519Secret::generate();
  X25519Secret r_static = X25519Secret::generate();
  Handshake initiator = *Handshake::initiator_ik(i_static, r_static.public_key());
  Handshake responder = *Handshake::responder_ik(r_static);
};

struct Sessions {
  Session initiator;
  Session responder;
};

// Runs the full exchange with empty payloads. into_session is called on an rvalue, so each
// handshake is used up when it becomes a session.
Sessions establish(Pair& p) {
  auto m1 = p.initiator.write_message({});
  EXPECT_TRUE(m1);
  EXPECT_TRUE(p.responder.read_message(*m1));
  auto m2 = p.responder.write_message({});
  EXPECT_TRUE(m2);
  EXPECT_TRUE(p.initiator.read_message(*m2));
  return {*std::move(p.initiator).into_session(), *std::move(p.responder).into_session()};
}

TEST(Handshake, EmptyPayloadsGive96And48ByteMessages) {
  Pair p;
  EXPECT_TRUE(p.initiator.is_initiator());
  EXPECT_FALSE(p.responder.is_initiator());
  EXPECT_EQ(p.responder.remote_static(), std::nullopt);
  auto m1 = p.initiator.write_message({});
  ASSERT_TRUE(m1);
  // 96 bytes is a 32-byte ephemeral key, the initiator's static key encrypted (32 + 16-byte tag)
  // and a 16-byte tag for the empty payload.
  EXPECT_EQ(m1->size(), 96u);
  EXPECT_EQ(text(p.initiator.state()), "initiator_sent");

  auto payload1 = p.responder.read_message(*m1);
  ASSERT_TRUE(payload1);
  EXPECT_TRUE(payload1->empty());
  EXPECT_EQ(p.responder.remote_static(), p.i_static.public_key());
  EXPECT_EQ(text(p.responder.state()), "responder_received");

  auto m2 = p.responder.write_message({});
  ASSERT_TRUE(m2);
  // 48 bytes is a 32-byte ephemeral key and a 16-byte tag for the empty payload.
  EXPECT_EQ(m2->size(), 48u);
  EXPECT_TRUE(p.responder.is_finished());
  ASSERT_TRUE(p.initiator.read_message(*m2));
  EXPECT_TRUE(p.initiator.is_finished());
  // Both sides must finish with the same handshake hash, or they did not see the same transcript.
  EXPECT_EQ(testing::handshake_hash(p.initiator), testing::handshake_hash(p.responder));
  EXPECT_EQ(p.initiator.remote_static(), p.r_static.public_key());
}

TEST(Handshake, SessionsTalkBothWays) {
  Pair p;
  auto s = establish(p);
  for (int round = 0; round < 3; ++round) {
    auto c = s.initiator.encrypt(as_bytes("ping"));
    ASSERT_TRUE(c);
    EXPECT_EQ(as_chars(*s.responder.decrypt(*c)), "ping");
    auto d = s.responder.encrypt(as_bytes("pong"));
    ASSERT_TRUE(d);
    EXPECT_EQ(as_chars(*s.initiator.decrypt(*d)), "pong");
  }
  // Three messages each way leave each nonce at 3, so a nonce counts the messages that side has
  // handled.
  EXPECT_EQ(s.initiator.send_nonce(), 3u);
  EXPECT_EQ(s.initiator.receive_nonce(), 3u);
}

TEST(Handshake, WrongResponderKeyGivesAnUnreadableMessage1) {
  Pair p;
  auto stranger = X25519Secret::generate();
  // This initiator encrypts its static key for a stranger, so the real responder cannot decrypt
  // message 1.
  auto wrong = *Handshake::initiator_ik(p.i_static, stranger.public_key());
  auto bad = wrong.write_message({});
  ASSERT_TRUE(bad);
  auto read = p.responder.read_message(*bad);
  ASSERT_FALSE(read);
  EXPECT_EQ(outer(read.error()), "noise handshake read");
  EXPECT_EQ(read.error().code(), "decrypt_failed");
  // The responder is as it was: the right message 1 still reads.
  EXPECT_EQ(p.responder.state(), HandshakeState::responder_start);
  EXPECT_TRUE(p.responder.read_message(*p.initiator.write_message({})));
}

TEST(Handshake, GarbledMessage2ChangesNothing) {
  Pair p;
  auto m1 = *p.initiator.write_message({});
  ASSERT_TRUE(p.responder.read_message(m1));
  const auto m2 = *p.responder.write_message({});

  std::vector<tosk_protocol::Bytes> bad;
  // Flips the top bit of the first and last byte of the 32-byte ephemeral key (0, 31) and of the
  // 16-byte tag (32, 47).
  for (std::size_t at : {0u, 31u, 32u, 47u}) {
    auto b = m2;
    b[at] ^= 0x80;
    bad.push_back(b);
  }
  bad.emplace_back(m2.begin(), m2.end() - 1);  // one byte short
  bad.emplace_back();                          // empty
  bad.push_back(tosk_protocol::Bytes(48, 0));  // all-zero ephemeral
  for (const auto& b : bad) {
    auto r = p.initiator.read_message(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(outer(r.error()), "noise handshake read");
    // Each rejection leaves the initiator waiting for message 2, which the loop after it relies
    // on.
    EXPECT_EQ(p.initiator.state(), HandshakeState::initiator_sent);
  }
  ASSERT_TRUE(p.initiator.read_message(m2));
  auto si = *std::move(p.initiator).into_session();
  auto sr = *std::move(p.responder).into_session();
  EXPECT_EQ(as_chars(*sr.decrypt(*si.encrypt(as_bytes("after the noise")))), "after the noise");
}

TEST(Handshake, MessagesOutOfTurnAreRefused) {
  Pair p;
  struct Case {
    const char* what;
    Result<tosk_protocol::Bytes> got;
    const char* context;
  };
  std::vector<Case> cases;
  // Each case is refused on turn order alone, with code "invalid", before any crypto runs: here a
  // 48-byte buffer is read before message 1 was sent.
  cases.push_back({"initiator reads first", p.initiator.read_message(tosk_protocol::Bytes(48)),
                   "noise handshake read"});
  cases.push_back({"responder writes first", p.responder.write_message({}),
                   "noise handshake write"});
  auto m1 = *p.initiator.write_message({});
  cases.push_back({"initiator writes twice", p.initiator.write_message({}),
                   "noise handshake write"});
  ASSERT_TRUE(p.responder.read_message(m1));
  cases.push_back({"responder reads message 1 again", p.responder.read_message(m1),
                   "noise handshake read"});
  ASSERT_TRUE(p.responder.write_message({}));
  cases.push_back({"finished responder writes", p.responder.write_message({}),
                   "noise handshake write"});
  cases.push_back({"finished responder reads", p.responder.read_message(m1),
                   "noise handshake read"});
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(outer(c.got.error()), c.context) << c.what;
    EXPECT_EQ(c.got.error().code(), "invalid") << c.what;
  }
  // The refused second write did not move the initiator past initiator_sent.
  EXPECT_EQ(p.initiator.state(), HandshakeState::initiator_sent);
  EXPECT_TRUE(p.responder.is_finished());
}

TEST(Handshake, IntoSessionBeforeTheEndIsRefused) {
  Pair p;
  auto m1 = *p.initiator.write_message({});
  ASSERT_TRUE(p.responder.read_message(m1));
  // into_session refuses both a responder that has read but not yet written and an initiator still
  // waiting for message 2.
  auto early = std::move(p.responder).into_session();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "noise handshake not finished");
  auto initiator_early = std::move(p.initiator).into_session();
  ASSERT_FALSE(initiator_early);
  EXPECT_EQ(initiator_early.error().message(), "noise handshake not finished");
}

TEST(Handshake, SmallOrderKeysAreRefused) {
  auto s = X25519Secret::generate();
  // The build is refused up front with bad_key, before any message is written.
  auto built = Handshake::initiator_ik(s, X25519Public{});
  ASSERT_FALSE(built);
  EXPECT_EQ(outer(built.error()), "build IK initiator");
  EXPECT_EQ(built.error().code(), "bad_key");

  // A message 1 whose ephemeral is all zero.
  auto r = *Handshake::responder_ik(s);
  auto read = r.read_message(tosk_protocol::Bytes(96));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), "bad_key");
  // A refused message 1 leaves the responder at its start state.
  EXPECT_EQ(r.state(), HandshakeState::responder_start);
}

TEST(Handshake, PayloadsTravelInsideHandshakeMessages) {
  Pair p;
  auto m1 = *p.initiator.write_message(as_bytes("hello"));
  // A payload adds its own length to the empty-payload sizes: 96 + 5 and 48 + 2, because the tag
  // is already counted.
  EXPECT_EQ(m1.size(), 96u + 5);
  EXPECT_EQ(as_chars(*p.responder.read_message(m1)), "hello");
  auto m2 = *p.responder.write_message(as_bytes("hi"));
  EXPECT_EQ(m2.size(), 48u + 2);
  EXPECT_EQ(as_chars(*p.initiator.read_message(m2)), "hi");
  // A payload that cannot fit a Noise message.
  Pair q;
  // 65535 - 96 + 1 = 65440 bytes of payload makes a 65536-byte message, one more than the Noise
  // maximum of 65535, so the write fails and the state stays initiator_start.
  auto big = q.initiator.write_message(tosk_protocol::Bytes(65535 - 96 + 1));
  ASSERT_FALSE(big);
  EXPECT_EQ(outer(big.error()), "noise handshake write");
  EXPECT_EQ(q.initiator.state(), HandshakeState::initiator_start);
}

TEST(Session, EmptyPlaintextAndReplays) {
  Pair p;
  auto s = establish(p);
  auto c = s.initiator.encrypt({});
  ASSERT_TRUE(c);
  // An empty plaintext encrypts to the 16-byte tag alone.
  EXPECT_EQ(c->size(), 16u);
  EXPECT_TRUE(s.responder.decrypt(*c));
  auto again = s.responder.decrypt(*c);
  ASSERT_FALSE(again);
  EXPECT_EQ(outer(again.error()), "noise transport decrypt");
  // The replay fails because the first decrypt moved the receive nonce to 1.
  EXPECT_EQ(s.responder.receive_nonce(), 1u);
}

TEST(Session, OnlyTheNextCiphertextDecrypts) {
  Pair p;
  auto s = establish(p);
  auto c0 = *s.initiator.encrypt(as_bytes("zero"));
  auto c1 = *s.initiator.encrypt(as_bytes("one"));
  // c1 was sealed under nonce 1 while the responder expects nonce 0. Neither this failure, the
  // garbled copy nor the 15-byte input (shorter than a tag) advances the nonce, which is why c0
  // and then c1 still decrypt below.
  EXPECT_FALSE(s.responder.decrypt(c1));
  auto garbled = c0;
  garbled.back() ^= 1;
  EXPECT_FALSE(s.responder.decrypt(garbled));
  EXPECT_FALSE(s.responder.decrypt(tosk_protocol::Bytes(15)));
  EXPECT_EQ(as_chars(*s.responder.decrypt(c0)), "zero");
  EXPECT_EQ(as_chars(*s.responder.decrypt(c1)), "one");
}

TEST(Session, PlaintextLimitIs65519Bytes) {
  Pair p;
  auto s = establish(p);
  // 65519 bytes plus the 16-byte tag is 65535, the largest Noise message.
  auto max = s.initiator.encrypt(tosk_protocol::Bytes(65519, 0x42));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->size(), 65535u);
  auto over = s.initiator.encrypt(tosk_protocol::Bytes(65520, 0x42));
  ASSERT_FALSE(over);
  EXPECT_EQ(outer(over.error()), "noise transport encrypt");
  // The refused 65520-byte plaintext used no nonce, so only the successful encrypt counts.
  EXPECT_EQ(s.initiator.send_nonce(), 1u);
  EXPECT_EQ(s.responder.decrypt(*max)->size(), 65519u);
  auto too_long = s.responder.decrypt(tosk_protocol::Bytes(65536));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(outer(too_long.error()), "noise transport decrypt");
}

}  // namespace
}  // namespace tosk_p2p::crypto::noise
