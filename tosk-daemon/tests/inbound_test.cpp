// Inbound recording on a daemon state in a temporary home: trust, filing into
// the partition of the nick, duplicates, stable conversations, mentions.
#include <gtest/gtest.h>

#include "tosk_protocol/testing/keys.h"

#include "state_events.h"
#include "state_fixture.h"
#include "tosk_config/contacts.h"
#include "tosk_daemon/state/inbound.h"

namespace tosk_daemon::state {
namespace {

using testing::StateFixture;
using tosk_config::contacts::Contact;
using tosk_config::testing::LogCapture;
using tosk_protocol::PeerKey;
using tosk_protocol::TransportKind;
using tosk_test::Published;
namespace pl = tosk_protocol::wire::payloads;

using tosk_protocol::testing::key_of;

// Apart from sender and text, the fields are fixed, so two calls with the same sender and text
// give equal events; the duplicate test relies on this.
WireEvent dm(std::string from, std::string text) {
  return WireEvent(WireEvent::Dm{pl::DmData{std::move(from), "", std::move(text), 1000, 0}});
}

// The nick decides which inbox partition records are filed into.
tosk_config::Config with_nick(std::optional<std::string> nick) {
  tosk_config::Config cfg;
  cfg.nick = std::move(nick);
  return cfg;
}

class Inbound : public StateFixture {};

TEST_F(Inbound, DuplicateIsPublishedWithSeqZeroAndNotStored) {
  make_state(with_nick("alice"));
  Published pub(*st, io.get_executor());
  st->publish_inbound(dm("bob", "hello"), "bob", TransportKind::p2p, key_of(1));
  // The same event arrives again by another transport with the same key. Clients still get it, but
  // with seq 0, and the store keeps one record, in the partition named after the nick.
  st->publish_inbound(dm("bob", "hello"), "bob", TransportKind::relay_sealed, key_of(1));

  auto recs = pub.records();
  ASSERT_EQ(recs.size(), 2u) << "both deliveries reach clients";
  EXPECT_EQ(recs[0].seq, 1u);
  EXPECT_EQ(recs[1].seq, 0u);
  EXPECT_EQ(recs[1].convo, "@bob");
  EXPECT_EQ(pub.events().size(), 2u);
  auto store = st->inbox();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->len(), 1u);
  EXPECT_EQ(store->dir(), st->inbox_dir / "alice");
}

TEST_F(Inbound, NoNickFilesUnderAnonAndMentionsNothing) {
  make_state(with_nick(std::nullopt));
  // Without a nick, records go to the "_anon" partition and nothing is a mention, even text naming
  // someone.
  auto rec = st->record_inbound(dm("bob", "hi alice"), st->resolve_provenance("bob", TransportKind::p2p, {}));
  EXPECT_EQ(rec.seq, 1u);
  EXPECT_FALSE(rec.mention);
  EXPECT_TRUE(std::filesystem::is_directory(st->inbox_dir / "_anon"));
}

TEST_F(Inbound, EmptyNickFilesUnderAnon) {
  make_state(with_nick(""));
  st->record_inbound(dm("bob", "x"), st->resolve_provenance("bob", TransportKind::p2p, {}));
  EXPECT_TRUE(std::filesystem::is_directory(st->inbox_dir / "_anon"));
}

TEST_F(Inbound, NickFailingTheRulesNeverBecomesAPath) {
  // A nick that could climb out of the inbox directory is refused as a partition. The record is
  // still published, with seq 0, the failure is logged once, no directory is made beside inbox_dir
  // and no inbox is kept.
  make_state(with_nick("../evil"));
  LogCapture logs;
  Published pub(*st, io.get_executor());
  st->publish_inbound(dm("bob", "x"), "bob", TransportKind::p2p, std::nullopt);
  auto recs = pub.records();
  ASSERT_EQ(recs.size(), 1u) << "still published";
  EXPECT_EQ(recs[0].seq, 0u);
  EXPECT_EQ(logs.count("failed to open inbox partition"), 1u);
  EXPECT_FALSE(std::filesystem::exists(st->inbox_dir.parent_path() / "evil"));
  EXPECT_EQ(st->inboxes.size(), 0u);
}

TEST_F(Inbound, MentionsOfTheNick) {
  make_state(with_nick("alice"));
  struct Case {
    std::string text;
    bool mention;
  } cases[] = {{"hi @Alice!", true}, {"malice", false}, {"alice_bot", false},
               {"alice", true},      {"ok alice", true}, {"nobody here", false}};
  std::uint8_t n = 0;
  for (const auto& c : cases) {
    pl::PeerMessageData line;
    line.room_id = "#5";
    line.from = "bob";
    line.text = c.text;
    // Each case gets a different ts, so no case is taken as a duplicate of the one before.
    line.ts = ++n;  // distinct events, so none is a duplicate
    auto rec = st->record_inbound(WireEvent(WireEvent::PeerMessage{line}),
                                  st->resolve_provenance("bob", TransportKind::relay_plain, {}));
    EXPECT_EQ(rec.mention, c.mention) << c.text;
    EXPECT_FALSE(rec.addressed) << "a room line is not addressed";
    EXPECT_EQ(rec.convo, "#5");
  }
}

TEST_F(Inbound, AbbreviatedSenderGetsTheFullKey) {
  make_state(with_nick("alice"));
  const PeerKey k = key_of(0x9f);
  struct Case {
    std::string shown;
    std::string convo;
  } cases[] = {
      {"9f9f9f9f\u2026", "@" + k.to_hex()},
      {"9F9F9F9F9F", "@" + k.to_hex()},
      {"9f9f9f9\u2026", "@9f9f9f9\u2026"},  // 7 digits: left alone
      {"stranger", "@stranger"},
  };
  for (const auto& c : cases) {
    auto rec = st->record_inbound(dm(c.shown, "x " + c.shown),
                                  st->resolve_provenance(c.shown, TransportKind::relay_sealed, k));
    EXPECT_EQ(rec.convo, c.convo) << c.shown;
    EXPECT_TRUE(rec.addressed);
  }
}

TEST_F(Inbound, KeyOfAContactNamesTheConversation) {
  const PeerKey k = key_of(3);
  // A contact "robert" holds key k, so a message shown as from "bobby" but carrying k is filed
  // under @robert: the key, not the shown name, picks the conversation.
  ASSERT_TRUE(tosk_config::contacts::save({{"robert", Contact{k.to_hex(), std::nullopt, {}, {}}}},
                                          home.env()));
  make_state(with_nick("alice"));
  auto rec = st->record_inbound(dm("bobby", "hi"), st->resolve_provenance("bobby", TransportKind::p2p, k));
  EXPECT_EQ(rec.convo, "@robert");
}

TEST_F(Inbound, FileResultsStoredOtherStatusNot) {
  make_state(with_nick("alice"));
  // A finished file transfer is stored and addressed, under the sender's DM conversation. A relay
  // status event below is not stored (seq 0, no conversation) but still gets a provenance, so the
  // store ends with one record.
  auto done = st->record_inbound(WireEvent(WireEvent::FileDone{"t1", "a.txt", "/tmp/a.txt"}),
                                 st->resolve_provenance("bob", TransportKind::p2p, {}));
  EXPECT_EQ(done.convo, "@bob");
  EXPECT_TRUE(done.addressed);
  EXPECT_EQ(done.seq, 1u);

  auto state = st->record_inbound(WireEvent(WireEvent::RelayState{pl::RelayStateData{"down", 0}}),
                                  st->resolve_provenance("relay", TransportKind::relay_plain, {}));
  EXPECT_EQ(state.seq, 0u);
  EXPECT_FALSE(state.convo);
  EXPECT_FALSE(state.addressed);
  EXPECT_EQ(state.prov.from, "relay");
  EXPECT_EQ(state.prov.trust, "unverified");
  EXPECT_EQ(state.prov.transport, "relay_plain");
  EXPECT_EQ(st->inbox()->len(), 1u);
}

TEST_F(Inbound, ProvenanceAgainstAVerifiedContact) {
  const PeerKey k = key_of(5);
  ASSERT_TRUE(
      tosk_config::contacts::save({{"bob", Contact{k.to_hex(), k.to_hex(), {}, {}}}}, home.env()));
  make_state(with_nick("alice"));
  auto plain = st->resolve_provenance("bob", TransportKind::relay_plain, k);
  EXPECT_EQ(plain.trust, tosk_protocol::Trust::unverified);
  EXPECT_TRUE(plain.key_pinned);
  auto direct = st->resolve_provenance("bob", TransportKind::p2p, k);
  EXPECT_EQ(direct.trust, tosk_protocol::Trust::verified);
  auto stranger = st->resolve_provenance("zed", TransportKind::p2p, k);
  EXPECT_EQ(stranger.trust, tosk_protocol::Trust::known);
  EXPECT_FALSE(stranger.key_pinned);
  auto local = st->resolve_provenance("bob", TransportKind::local, std::nullopt);
  EXPECT_EQ(local.key, k) << "a local message carries the verified key";
}

TEST_F(Inbound, AbbreviatedKeyRule) {
  struct Case {
    std::string nick;
    bool abbreviated;
  } cases[] = {{"01234567", true},  {"0123456789abcdefABCDEF", true}, {"0123456\u2026", false},
               {"01234567\u2026", true}, {"0123456g", false}, {"01234567\u2026\u2026", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(inbound::is_abbreviated_key(c.nick), c.abbreviated) << c.nick;
}

}  // namespace
}  // namespace tosk_daemon::state
