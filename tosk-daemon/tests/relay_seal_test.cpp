// Sealing for every device of a nick and opening with the opener's checks:
// the addressing bindings, unreadable inners, one-time keys used once,
// signed prekey rotation, and the fan-out over whois answers and grants.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "sealing_peers.h"
#include "state_fixture.h"
#include "tosk_protocol/crypto/random.h"

namespace tosk_daemon::relay_seal {
namespace {

using namespace std::chrono_literals;
using state::testing::StateFixture;
using tosk_test::PeerDevice;
namespace sealed = tosk_protocol::sealed;
namespace crypto = tosk_protocol::crypto;

constexpr std::uint64_t t0 = 1'700'000'000;

struct Sender {
  tosk_platform::identity::PeerIdentity id = tosk_platform::identity::ephemeral();

  // The seal dereferences the result of seal_envelope, so each test here relies on sealing
  // succeeding.
  SealedDm seal(const PeerKey& to, const SealedInner& inner) const { return *seal_envelope(id.secret, to, inner); }
  SealedInner plain_to(const PeerDevice& d, std::string text = "hi") const {
    return sealed::plain({"alice", d.nick, d.key(), SealedChannel::Dm, 5}, Bytes(text.begin(), text.end()));
  }
  SealedInner v2_to(const PeerDevice& d, const PrekeyGrant& g, std::string text = "hi") const {
    return *sealed::forward_secret({"alice", d.nick, d.key(), SealedChannel::Dm, 5},
                                   tosk_protocol::as_bytes(text), id.secret, g);
  }
};

// Each row starts from a correctly sealed inner and changes one binding. A row with an empty
// refusal must open; any other row must fail as misaddressed with exactly that check text. The
// "Bob" row shows that the nick comparison is case-sensitive.
TEST(Opener, EachBindingRefusesWithItsText) {
  struct Case {
    std::string to;
    bool other_device;
    std::string relay_from;
    SealedChannel channel;
    std::string refusal;  // empty: opens
  };
  const std::vector<Case> cases = {
      {"bob", false, "alice", SealedChannel::Dm, ""},
      {"carol", false, "alice", SealedChannel::Dm, "addressed to another nick"},
      {"Bob", false, "alice", SealedChannel::Dm, "addressed to another nick"},
      {"bob", true, "alice", SealedChannel::Dm, "addressed to another device"},
      {"bob", false, "mallory", SealedChannel::Dm, "the relay's sender disagrees with the sealed one"},
      {"bob", false, "alice", SealedChannel::Cast, "arrived on the wrong channel"},
  };
  Sender alice;
  PeerDevice bob{"bob"};
  // This is the key of a device that is not bob's, used to retarget to_device while the nick stays
  // "bob".
  const PeerKey elsewhere = tosk_platform::identity::ephemeral().public_key;
  for (const auto& c : cases) {
    // A fresh capture for each case means the empty-log check below covers only that case's open.
    tosk_config::testing::LogCapture logs;
    auto inner = alice.plain_to(bob);
    inner.to = c.to;
    if (c.other_device) inner.to_device = elsewhere;
    inner.channel = c.channel;
    // relay_from is the sender the relay claims. The envelope is always sealed with alice's
    // secret, so sealed_from is always "alice" while the claim varies.
    auto opened = bob.refusal_or_open(c.relay_from, alice.seal(bob.key(), inner));
    if (c.refusal.empty()) {
      ASSERT_TRUE(opened) << c.to;
      EXPECT_EQ(std::string(opened->body.begin(), opened->body.end()), "hi");
    } else {
      ASSERT_FALSE(opened) << c.refusal;
      EXPECT_EQ(opened.error().kind, Refusal::Kind::misaddressed) << c.refusal;
      EXPECT_EQ(opened.error().check, c.refusal);
      EXPECT_EQ(opened.error().sealed_from, "alice");
      EXPECT_EQ(opened.error().sealed_to, c.to);
    }
    EXPECT_TRUE(logs.taken().empty()) << "a relay can send refused envelopes without end: the caller logs them";
  }
}

TEST(Opener, UnreadableInnerAndForeignBox) {
  Sender alice;
  PeerDevice bob{"bob"}, bobs_phone{"bob"};
  tosk_config::testing::LogCapture logs;
  auto v3 = alice.plain_to(bob);
  // Changing only the version of an otherwise valid inner gives unreadable, not misaddressed.
  v3.version = 3;
  auto unreadable = bob.refusal_or_open("alice", alice.seal(bob.key(), v3));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, Refusal::Kind::unreadable);
  // Sealed for the other device of the same nick: fails at the box.
  auto foreign = bob.refusal_or_open("alice", alice.seal(bobs_phone.key(), alice.plain_to(bobs_phone)));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, Refusal::Kind::not_for_us);
  EXPECT_TRUE(logs.taken().empty());
}

// The first open spends the grant's one-time key and reports it in one_time_taken. The same
// envelope then fails at the body, with had_one_time false because that key is gone.
TEST(Opener, AOneTimeKeyOpensOnlyOnce) {
  Sender alice;
  PeerDevice bob{"bob"};
  const auto grant = bob.grant();
  const auto env = alice.seal(bob.key(), alice.v2_to(bob, grant, "secret"));
  auto first = bob.open("alice", env);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(first->body.begin(), first->body.end()), "secret");
  EXPECT_EQ(first->one_time_taken, grant.one_time);
  auto again = bob.refusal_or_open("alice", env);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Refusal::Kind::closed_body);
  EXPECT_FALSE(again.error().had_one_time);
}

// A v2 inner that names the grant's one-time key but carries a random 40-byte body is refused at
// the body with had_one_time set. The key must stay in the vault, so the real envelope sealed
// earlier still opens afterwards.
TEST(Opener, GarbageNamingAOneTimeKeyDoesNotSpendIt) {
  Sender alice;
  PeerDevice bob{"bob"};
  const auto grant = bob.grant();
  const auto real = alice.seal(bob.key(), alice.v2_to(bob, grant, "real"));
  auto junk = alice.v2_to(bob, grant, "junk");
  const auto noise = crypto::random_array<40>();
  junk.body.assign(noise.begin(), noise.end());
  auto refused = bob.refusal_or_open("alice", alice.seal(bob.key(), junk));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Refusal::Kind::closed_body);
  EXPECT_TRUE(refused.error().had_one_time);
  EXPECT_TRUE(bob.vault->holds_one_time(*grant.one_time));
  auto opened = bob.open("alice", real);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->body.begin(), opened->body.end()), "real");
}

TEST(Opener, PreviousSignedPrekeyOpensAfterOneRotationNotTwo) {
  Sender alice;
  PeerDevice bob{"bob"};
  // The vault is created at t0 so that the bundle minted next holds the first signed prekey.
  bob.vault = prekeys::PrekeyVault::in_memory(t0);
  auto b = *bob.vault->mint_bundle(bob.key(), bob.id.signing_key(), t0);
  // The grant carries no one-time key, so opening depends only on the signed prekey.
  const PrekeyGrant grant{b.device_key, b.signed_prekey, b.signed_prekey_sig, b.sign_key, std::nullopt};
  const auto env = alice.seal(bob.key(), alice.v2_to(bob, grant));
  (void)bob.vault->mint_bundle(bob.key(), bob.id.signing_key(), t0 + prekeys::rotation_window_secs);
  EXPECT_TRUE(bob.open("alice", env)) << "the previous signed prekey still opens";
  (void)bob.vault->mint_bundle(bob.key(), bob.id.signing_key(), t0 + 2 * prekeys::rotation_window_secs);
  EXPECT_FALSE(bob.open("alice", env));
}

// ---- fan-out ---------------------------------------------------------------

class FanOut : public StateFixture {
 protected:
  std::shared_ptr<state::DaemonState> alice() {
    tosk_config::Config cfg;
    cfg.nick = "alice";
    return make_state(std::move(cfg));
  }

  // The fan-out while the relay answers `reply` (none: it never answers).
  std::expected<SealedFan, SealError> fan(std::shared_ptr<state::DaemonState> s, std::string nick,
                                          std::optional<state::types::WhoisOpReply> reply,
                                          std::chrono::steady_clock::duration limit = whois_limit) {
    // The coroutine fills out; *out assumes run returns only once seal_fan has completed.
    std::optional<std::expected<SealedFan, SealError>> out;
    run([&](rt::Executor ex) -> rt::Task<void> {
      // The whois answerer is spawned before seal_fan, so a reply is available while it waits.
      // Without a reply, seal_fan waits up to limit.
      if (reply) boost::asio::co_spawn(ex, tosk_test::answer_whois(s, *reply), boost::asio::detached);
      Bytes text{'h', 'e', 'l', 'l', 'o'};
      out = co_await seal_fan(s, nick, text, SealedChannel::Dm, limit);
    });
    return *out;
  }
  // The inner of the envelope for `d`, opened without spending keys.
  SealedInner inner_for(const PeerDevice& d, const SealedFan& f) {
    // The matching device is found by key, and the envelope is opened with that device's secret
    // directly, bypassing the opener's checks.
    for (const auto& [device, env] : f.envelopes) {
      if (device == d.key()) return *sealed::open_envelope(env, d.id.secret);
    }
    // Recording a failure and returning an empty inner lets the test go on to its remaining
    // expectations.
    ADD_FAILURE() << "no envelope for the device";
    return {};
  }
};

// The whois reply lists three devices and carries a grant only for the second. That device gets a
// version-2 inner and the others version 1, all with the same ts and sender. Envelope order
// follows the order of the reply.
TEST_F(FanOut, AGrantForTheSecondOfThreeDevices) {
  auto s = alice();
  PeerDevice one{"bob"}, two{"bob"}, three{"bob"};
  auto f = fan(s, "bob", tosk_test::whois_reply(true, {one.key(), two.key(), three.key()}, two.grant()));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->presence, Presence::online);
  ASSERT_EQ(f->envelopes.size(), 3u);
  EXPECT_EQ(f->envelopes[0].first, one.key());
  const auto a = inner_for(one, *f), b = inner_for(two, *f), c = inner_for(three, *f);
  EXPECT_EQ(a.version, 1);
  EXPECT_EQ(b.version, 2);
  EXPECT_EQ(c.version, 1);
  EXPECT_TRUE(a.ts == b.ts && b.ts == c.ts);
  EXPECT_EQ(a.from, "alice");
  // What the second device opens is the text.
  auto opened = two.open("alice", f->envelopes[1].second);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->body.begin(), opened->body.end()), "hello");
}

TEST_F(FanOut, AGrantAgainstTheDevicesPinSendsNothing) {
  auto s = alice();
  PeerDevice one{"bob"}, two{"bob"};
  // A pin of all 9s that differs from two's real signing key, so the grant checks against the
  // wrong key.
  tosk_protocol::ByteArray<32> other{};
  other.fill(9);
  s->pin_sign_key("bob", two.key(), other);
  tosk_config::testing::LogCapture logs;
  // One bad grant fails the whole fan with GrantRejected. Nothing is sent even to device one,
  // which needed no grant.
  auto f = fan(s, "bob", tosk_test::whois_reply(false, {one.key(), two.key()}, two.grant()));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), SealError::GrantRejected);
  EXPECT_EQ(logs.count("prekey grant signed by an unexpected key; refusing to use it"), 1u);
  EXPECT_EQ(logs.count("the relay's prekey grant is not authentic for this device; refusing to send rather than "
                       "downgrading to v1"),
            1u);
}

TEST_F(FanOut, ABadSignatureIsRefusedToo) {
  auto s = alice();
  PeerDevice one{"bob"};
  auto grant = one.grant();
  // Flipping one bit of the signature over the signed prekey must be enough to reject the grant.
  grant.signed_prekey_sig.bytes[0] ^= 1;
  auto f = fan(s, "bob", tosk_test::whois_reply(true, {one.key()}, grant));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), SealError::GrantRejected);
}

// When whois gives no answer within 50ms, the keys recorded by touch_peer are used: presence stays
// unknown and every device gets version 1. A nick with no recorded keys yields NoKeys.
TEST_F(FanOut, NoWhoisAnswerSealsV1ForEveryCachedKey) {
  auto s = alice();
  PeerDevice one{"bob"}, two{"bob"};
  s->touch_peer("bob", one.key());
  s->touch_peer("bob", two.key());
  auto f = fan(s, "bob", std::nullopt, 50ms);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->presence, Presence::unknown);
  ASSERT_EQ(f->envelopes.size(), 2u);
  EXPECT_EQ(inner_for(one, *f).version, 1);
  EXPECT_EQ(inner_for(two, *f).version, 1);
  EXPECT_EQ(fan(s, "nobody", std::nullopt, 50ms).error(), SealError::NoKeys);
}

// The first fan pins the laptop's signing key. The second fan accepts the phone's grant and pins
// the phone's own key, so pins are kept per device key rather than per nick.
TEST_F(FanOut, ASecondDeviceWithItsOwnSigningKeyGetsV2) {
  auto s = alice();
  PeerDevice laptop{"bob"}, phone{"bob"};
  auto first = fan(s, "bob", tosk_test::whois_reply(true, {laptop.key()}, laptop.grant()));
  ASSERT_TRUE(first);
  ASSERT_TRUE(s->pinned_sign_key("bob", laptop.key()));
  auto second = fan(s, "bob", tosk_test::whois_reply(true, {laptop.key(), phone.key()}, phone.grant()));
  ASSERT_TRUE(second);
  EXPECT_EQ(inner_for(phone, *second).version, 2);
  EXPECT_EQ(s->pinned_sign_key("bob", phone.key()), phone.id.signing_pubkey_bytes());
}

}  // namespace
}  // namespace tosk_daemon::relay_seal
