// Peer keys and contact bookkeeping on a daemon state in a temporary home:
// key changes of contacts, device lists, pins, the replay guard, look-ups and
// endpoints.
#include <gtest/gtest.h>

#include "tosk_protocol/testing/keys.h"

#include "state_events.h"
#include "state_fixture.h"
#include "tosk_config/contacts.h"
#include "tosk_daemon/state/peer_keys.h"
#include "tosk_protocol/crypto/blake3.h"

namespace tosk_daemon::state {
namespace {

using testing::StateFixture;
using tosk_config::contacts::Contact;
using tosk_config::testing::LogCapture;
using tosk_protocol::PeerKey;
using tosk_test::Published;

using tosk_protocol::testing::key_of;

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class PeerKeys : public StateFixture {
 protected:
  // A state whose contact book holds `contacts` (written to contacts.dat first).
  void start_with(const tosk_config::contacts::Contacts& contacts) {
    ASSERT_TRUE(tosk_config::contacts::save(contacts, home.env()));
    make_state();
  }
  tosk_config::contacts::Contacts on_disk() { return tosk_config::contacts::load(home.env()); }
};

// A verified contact is its verified key: another key, however the relay
// names it, is one new-device notice and nothing else, and a storm of
// alternating lists never rewrites contacts.dat.
TEST_F(PeerKeys, VerifiedContactSpeakingWithNewKey) {
  const PeerKey a = key_of(0xa1), b = key_of(0xb2);
  start_with({{"bob", Contact{a.to_hex(), a.to_hex(), {}, {}}}});
  LogCapture logs;
  Published pub(*st, io.get_executor());
  const auto file = home.tosk_home() / "contacts.dat";
  std::filesystem::remove(file);

  st->touch_peer("bob", b);
  EXPECT_EQ(st->contacts.get("bob")->routing_key_hex, a.to_hex()) << "routing stays on the verified key";
  EXPECT_EQ(st->contacts.get("bob")->verified_key_hex, a.to_hex());
  EXPECT_EQ(Published::notice_codes(pub.events()), std::vector<std::string>{"peer_new_device"});
  auto recs = pub.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].prov.from, "bob");
  EXPECT_EQ(recs[0].prov.transport, "relay_plain");
  EXPECT_EQ(st->peer_key_for_nick("bob"), a);
  EXPECT_EQ(st->peer_keys_for_nick("bob"), std::vector<PeerKey>{a});
  EXPECT_FALSE(st->nick_for_peer_key(b)) << "nothing recorded for the other key";
  EXPECT_FALSE(st->last_seen.contains(b));

  for (int i = 0; i < 2000; ++i) {
    const std::vector<PeerKey> devices = i % 2 == 0 ? std::vector<PeerKey>{b, a} : std::vector<PeerKey>{a, b};
    st->note_peer_devices("bob", devices);
    st->touch_peer("bob", devices.front());
  }
  EXPECT_FALSE(std::filesystem::exists(file)) << "contacts.dat never rewritten";
  EXPECT_TRUE(pub.events().empty()) << "announced once";
  EXPECT_EQ(logs.count("peer key changed"), 0u);
  EXPECT_EQ(st->seen_keys.get("bob"), std::vector<PeerKey>{a});
  EXPECT_EQ(st->sealable_devices("bob", {b}), std::vector<PeerKey>{a});
}

// A file an older daemon wrote after a relay moved the routing key off the
// verified one: the verified key is used, and the first time it is seen
// the routing key comes back to it.
TEST_F(PeerKeys, ARoutingKeyMovedOffTheVerifiedOneIsNotUsed) {
  const PeerKey a = key_of(0xa1), r = key_of(0x5e);
  start_with({{"bob", Contact{r.to_hex(), a.to_hex(), {}, {}}}});
  EXPECT_EQ(st->peer_key_for_nick("bob"), a);
  EXPECT_FALSE(st->nick_for_peer_key(r));
  EXPECT_FALSE(st->speaks_for("bob", r));
  st->touch_peer("bob", a);
  EXPECT_EQ(on_disk().at("bob").routing_key_hex, a.to_hex());
}

// A key that is one contact's own stays that contact's: listed for another
// nick it is refused everywhere.
TEST_F(PeerKeys, AContactsKeyIsRefusedForAnotherNick) {
  const PeerKey a = key_of(0xa1), c = key_of(0xc3), m = key_of(0x6d);
  start_with({{"alice", Contact{a.to_hex(), a.to_hex(), {}, {}}}, {"carol", Contact{c.to_hex(), std::nullopt, {}, {}}}});
  struct Case {
    std::string nick;
    PeerKey key;
    bool speaks;
  };
  const std::vector<Case> cases = {
      {"alice", a, true},     {"carol", c, true},      {"mallory", m, true},
      {"mallory", a, false},  // a verified contact's key
      {"mallory", c, false},  // an unverified contact's routing key
      {"alice", m, false},    // not the verified key
      {"carol", m, true},     // an unverified contact follows the relay
  };
  for (const auto& k : cases) EXPECT_EQ(st->speaks_for(k.nick, k.key), k.speaks) << k.nick << " " << k.key.to_hex();

  st->touch_peer("mallory", a);
  const std::vector<PeerKey> listed{a, c, m};
  st->note_peer_devices("mallory", listed);
  EXPECT_EQ(st->seen_keys.get("mallory"), std::vector<PeerKey>{m});
  EXPECT_EQ(st->peer_keys_for_nick("mallory"), std::vector<PeerKey>{m});
  EXPECT_EQ(st->nick_for_peer_key(a), "alice");
  EXPECT_EQ(st->nick_for_peer_key(c), "carol");
  EXPECT_EQ(st->sealable_devices("mallory", listed), std::vector<PeerKey>{m});
  EXPECT_EQ(on_disk().at("alice").routing_key_hex, a.to_hex());
  EXPECT_EQ(on_disk().at("carol").routing_key_hex, c.to_hex());
}

// Each new device is told once; past a few per nick they are counted, the
// count told at 1, 2, 4, 8...
TEST_F(PeerKeys, NewDeviceNoticesAreBoundedAndCounted) {
  const PeerKey a = key_of(0xa1);
  start_with({{"bob", Contact{a.to_hex(), a.to_hex(), {}, {}}}});
  Published pub(*st, io.get_executor());
  const std::size_t told = DeviceNotices::max_told_per_nick;
  for (int round = 0; round < 2; ++round) {
    for (std::uint8_t i = 0; i < told + 12; ++i) st->touch_peer("bob", key_of(i));
  }
  std::vector<std::string> texts;
  for (const auto& e : pub.events()) texts.push_back(e.get_if<WireEvent::System>()->value.msg);
  // Told one by one, then counts at 1, 2, 4, 8 and 16 of 24 suppressed.
  ASSERT_EQ(texts.size(), told + 5);
  EXPECT_NE(texts[0].find(key_of(0).to_hex().substr(0, 16)), std::string::npos) << texts[0];
  EXPECT_EQ(texts[told], peer_keys::suppressed_devices_message("bob", 1));
  EXPECT_EQ(texts.back(), peer_keys::suppressed_devices_message("bob", 16));
}

TEST_F(PeerKeys, KeyCaseNeverLooksLikeAChange) {
  const PeerKey a = key_of(0xab);
  start_with({{"bob", Contact{upper(a.to_hex()), upper(a.to_hex()), {}, {}}}});
  LogCapture logs;
  Published pub(*st, io.get_executor());
  st->touch_peer("bob", a);
  EXPECT_EQ(st->contacts.get("bob")->routing_key_hex, upper(a.to_hex())) << "left as stored";
  EXPECT_TRUE(pub.events().empty());
  EXPECT_EQ(logs.count("peer key changed"), 0u);

  // A new key against an upper-case pin is still another device: the bytes differ.
  st->touch_peer("bob", key_of(0xcd));
  EXPECT_EQ(Published::notice_codes(pub.events()), std::vector<std::string>{"peer_new_device"});
}

TEST_F(PeerKeys, UnverifiedContactOrStrangerChangesQuietly) {
  const PeerKey a = key_of(1), b = key_of(2);
  start_with({{"carol", Contact{a.to_hex(), std::nullopt, {}, {}}}});
  Published pub(*st, io.get_executor());

  st->touch_peer("carol", b);
  EXPECT_EQ(on_disk().at("carol").routing_key_hex, b.to_hex());
  st->touch_peer("dave", a);  // no contact
  EXPECT_FALSE(st->contacts.get("dave"));
  EXPECT_EQ(st->seen_keys.get("dave"), std::vector<PeerKey>{a});
  EXPECT_TRUE(st->last_seen.get(a));
  EXPECT_TRUE(pub.events().empty());
  EXPECT_EQ(st->nick_for_peer_key(a), "dave") << "a seen key names its nick";
  EXPECT_EQ(st->nick_for_peer_key(b), "carol") << "a contact's routing key comes first";
  EXPECT_FALSE(st->nick_for_peer_key(key_of(9)));
}

TEST_F(PeerKeys, DeviceListsAnnounceOnlyLaterNewDevices) {
  start_with({});
  Published pub(*st, io.get_executor());
  const std::vector<PeerKey> first{key_of(1), key_of(2)};
  st->note_peer_devices("erin", first);
  EXPECT_TRUE(pub.events().empty()) << "a first list announces nothing";
  EXPECT_EQ(st->seen_keys.get("erin"), first);

  const std::vector<PeerKey> more{key_of(1), key_of(2), key_of(3)};
  st->note_peer_devices("erin", more);
  auto evs = pub.events();
  EXPECT_EQ(Published::notice_codes(evs), std::vector<std::string>{"peer_new_device"});
  auto* sys = evs.at(0).get_if<WireEvent::System>();
  ASSERT_NE(sys, nullptr);
  EXPECT_NE(sys->value.msg.find(key_of(3).to_hex().substr(0, 16) + "\u2026"), std::string::npos);

  st->note_peer_devices("erin", more);
  EXPECT_TRUE(pub.events().empty()) << "the same list again";
  st->note_peer_devices("erin", {});
  EXPECT_EQ(st->seen_keys.get("erin"), more) << "an empty list changes nothing";

  std::vector<PeerKey> seven;
  for (std::uint8_t i = 10; i < 17; ++i) seven.push_back(key_of(i));
  st->note_peer_devices("frank", seven);
  EXPECT_EQ(st->seen_keys.get("frank")->size(), 5u);
}

TEST_F(PeerKeys, DeviceListUpdatesTheContactRoute) {
  const PeerKey a = key_of(1), b = key_of(2);
  start_with({{"gus", Contact{a.to_hex(), std::nullopt, {}, {}}}});
  const std::vector<PeerKey> devices{b, a};
  st->note_peer_devices("gus", devices);
  EXPECT_EQ(st->contacts.get("gus")->routing_key_hex, b.to_hex());
  EXPECT_EQ(st->peer_keys_for_nick("gus"), (std::vector<PeerKey>{b, a})) << "the route once";
}

TEST_F(PeerKeys, PinKeepsTheFirstSigningKeyPerDevice) {
  make_state();
  LogCapture logs;
  tosk_protocol::ByteArray<32> first{}, second{};
  first.fill(1);
  second.fill(2);
  PeerKey laptop, phone;
  laptop.bytes.fill(7);
  phone.bytes.fill(8);
  st->pin_sign_key("hal", laptop, first);
  st->pin_sign_key("hal", laptop, first);
  EXPECT_EQ(logs.count("keeping the pin"), 0u);
  st->pin_sign_key("hal", laptop, second);
  EXPECT_EQ(logs.count("keeping the pin"), 1u);
  EXPECT_EQ(st->pinned_sign_key("hal", laptop), first);
  // A second device has its own signing key: its own pin, no warning.
  st->pin_sign_key("hal", phone, second);
  EXPECT_EQ(logs.count("keeping the pin"), 1u);
  EXPECT_EQ(st->pinned_sign_key("hal", phone), second);
  EXPECT_EQ(st->pinned_sign_key("hal2", phone), std::nullopt);
}

TEST_F(PeerKeys, SealedNonceReplayIsRefused) {
  make_state();
  tosk_protocol::ByteArray<32> sender{};
  tosk_protocol::ByteArray<24> nonce{};
  nonce[0] = 7;
  EXPECT_TRUE(st->note_sealed_nonce(sender, nonce));
  EXPECT_FALSE(st->note_sealed_nonce(sender, nonce));
}

// Anyone can seal to this device and the relay can name any nick, so
// strangers' messages can come by the ten thousand: they push out each
// other's pairs, never those of a verified contact's key, also across a
// restart. A key the relay named for a contact nobody verified stands with
// the strangers.
TEST_F(PeerKeys, AFloodOfStrangersPairsLeavesAVerifiedContactsPairs) {
  const PeerKey verified = key_of(0xa1), routed = key_of(0xb2), stranger = key_of(0xc3);
  start_with({{"alice", Contact{verified.to_hex(), verified.to_hex(), {}, {}}},
              {"bob", Contact{routed.to_hex(), std::nullopt, {}, {}}}});
  const auto nonce_of = [](std::uint32_t n) {
    tosk_protocol::ByteArray<24> b{};
    for (std::size_t i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return b;
  };
  ASSERT_TRUE(st->note_sealed_nonce(verified.bytes, nonce_of(0)));
  ASSERT_TRUE(st->note_sealed_nonce(routed.bytes, nonce_of(0)));
  ASSERT_TRUE(st->note_sealed_nonce(stranger.bytes, nonce_of(0)));
  const std::uint32_t flood = sealed_message_window * pairs_per_message;
  for (std::uint32_t i = 1; i <= flood; ++i) ASSERT_TRUE(st->note_sealed_nonce(stranger.bytes, nonce_of(i)));
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "before a restart");
    if (restarted) make_state();
    EXPECT_TRUE(st->sealed_nonce_seen(verified.bytes, nonce_of(0)));
    EXPECT_FALSE(st->sealed_nonce_seen(routed.bytes, nonce_of(0)));
    EXPECT_FALSE(st->sealed_nonce_seen(stranger.bytes, nonce_of(0)));
    EXPECT_TRUE(st->sealed_nonce_seen(stranger.bytes, nonce_of(flood)));
  }
}

TEST_F(PeerKeys, EndpointsAndTheirFile) {
  start_with({});
  st->record_direct_endpoint("ivy", "10.0.0.1:5000");
  auto c = st->contacts.get("ivy");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->routing_key_hex);
  EXPECT_FALSE(c->verified_key_hex);
  EXPECT_EQ(c->endpoints, std::vector<std::string>{"10.0.0.1:5000"});
  ASSERT_TRUE(c->last_direct_ok_ts);
  EXPECT_GT(*c->last_direct_ok_ts, 0);
  EXPECT_EQ(on_disk().at("ivy").endpoints, c->endpoints);
  EXPECT_EQ(st->last_direct_ok_ts("ivy"), c->last_direct_ok_ts);

  st->record_hinted_endpoint("ivy", "10.0.0.2:6000");
  EXPECT_EQ(st->cached_endpoints("ivy"), (std::vector<std::string>{"10.0.0.1:5000", "10.0.0.2:6000"}));
  EXPECT_EQ(on_disk().at("ivy").endpoints.size(), 1u) << "hints wait for the next write";
  EXPECT_TRUE(st->cached_endpoints("nobody").empty());
  EXPECT_FALSE(st->last_direct_ok_ts("nobody"));
}

// A tunnel that works to a nick outside the book adds it, so tunnels are
// bounded as `contact_add` is: a full book keeps its contacts' endpoints
// and takes no new nick.
TEST_F(PeerKeys, ATunnelAddsNoContactToAFullBook) {
  tosk_config::contacts::Contacts book;
  for (std::size_t i = 0; i + 1 < tosk_config::contacts::max_contacts; ++i) book["c" + std::to_string(i)] = Contact{};
  start_with(book);
  st->record_direct_endpoint("ivy", "10.0.0.1:5000");
  st->record_direct_endpoint("zed", "10.0.0.2:5000");
  st->record_direct_endpoint("c0", "10.0.0.3:5000");
  EXPECT_FALSE(st->contacts.contains("zed"));
  const auto kept = on_disk();
  EXPECT_EQ(kept.size(), tosk_config::contacts::max_contacts);
  EXPECT_EQ(kept.at("ivy").endpoints, std::vector<std::string>{"10.0.0.1:5000"});
  EXPECT_EQ(kept.at("c0").endpoints, std::vector<std::string>{"10.0.0.3:5000"});
}

TEST_F(PeerKeys, NickForHashMatchesAContactsNick) {
  start_with({{"jo", Contact{}}, {"kim", Contact{}}});
  const auto h = tosk_protocol::crypto::blake3(tosk_protocol::as_bytes("kim"));
  EXPECT_EQ(st->nick_for_hash(h), "kim");
  EXPECT_FALSE(st->nick_for_hash(tosk_protocol::crypto::blake3(tosk_protocol::as_bytes("lee"))));
}

// A relay naming ever more nicks and keys: the maps stay bounded, and what
// the user relies on (contacts, nicks sealed to) is never evicted.
TEST_F(PeerKeys, ManyStrangersAreForgottenButContactsAndPinsStay) {
  const PeerKey carol = key_of(0xc0), dave = key_of(0xd0);
  start_with({{"carol", Contact{carol.to_hex(), std::nullopt, {}, {}}}});
  st->touch_peer("carol", carol);
  st->touch_peer("dave", dave);
  st->pin_sign_key("dave", dave, tosk_protocol::ByteArray<32>{});
  const std::size_t strangers = 3 * peer_keys::max_last_seen;
  for (std::size_t i = 0; i < strangers; ++i) {
    PeerKey k{};
    for (std::size_t b = 0; b < 4; ++b) k.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
    k.bytes[31] = 0x77;
    st->touch_peer("x" + std::to_string(i), k);
  }
  EXPECT_LE(st->seen_keys.size(), peer_keys::max_seen_nicks);
  EXPECT_LE(st->last_seen.size(), peer_keys::max_last_seen);
  EXPECT_EQ(st->peer_key_for_nick("carol"), carol);
  EXPECT_EQ(st->nick_for_peer_key(carol), "carol");
  EXPECT_EQ(st->peer_keys_for_nick("dave"), std::vector<PeerKey>{dave});
  EXPECT_TRUE(st->last_seen.contains(carol));
  // The newest strangers are the ones still known.
  EXPECT_TRUE(st->seen_keys.contains("x" + std::to_string(strangers - 1)));
  EXPECT_FALSE(st->seen_keys.contains("x0"));
}

}  // namespace
}  // namespace tosk_daemon::state
