// Publishing client events: conversation keys, the per-conversation backlog,
// the record and live broadcasts, and the sign-in status event.
#include <gtest/gtest.h>

#include "state_fixture.h"
#include "tosk_view/convo.h"

namespace tosk_daemon::state {
namespace {

using testing::StateFixture;
using tosk_protocol::EventRecord;
using tosk_protocol::TransportKind;
namespace pl = tosk_protocol::wire::payloads;
namespace as = types::auth_status;
using tosk_view::convo::convo_of;
using tosk_view::convo::is_chat;

WireEvent dm_from(std::string from, std::string text) {
  // Only the sender and text are read by these tests; the other DmData fields stay empty or zero.
  return WireEvent(WireEvent::Dm{pl::DmData{std::move(from), "", std::move(text), 0, 0}});
}

WireEvent room_line(std::string room_id, std::string text = "hi") {
  // Room lines always come from "carol", so the room id alone decides which conversation key each
  // one gets.
  pl::PeerMessageData d;
  d.room_id = std::move(room_id);
  d.from = "carol";
  d.text = std::move(text);
  return WireEvent(WireEvent::PeerMessage{std::move(d)});
}

WireEvent notice(std::string code) {
  return WireEvent(WireEvent::System{pl::SystemNotice{std::move(code), "text"}});
}

// Returns the text of a direct or peer message and an empty string for any other kind, so a
// non-chat record reads as "".
std::string text_of(const EventRecord& r) {
  if (auto* d = r.event.get_if<WireEvent::Dm>()) return d->value.text;
  if (auto* m = r.event.get_if<WireEvent::PeerMessage>()) return m->value.text;
  return {};
}

TEST(EventConvoTest, ConversationOfEachKind) {
  WireEvent::RoomInvite invite;
  invite.from = "dave";
  invite.room_id = "rdz_00";
  WireEvent::CohortBoardPost cpost;
  cpost.cohort_id = 7;
  WireEvent::CohortBoardReply creply;
  creply.cohort_id = 8;
  struct Case {
    const char* what;
    WireEvent event;
    std::optional<std::string> key;
  };
  // Room ids starting with "#", "c#" or "rdz_" are their own key, while an empty id or "#"
  // followed by a non-number gives none; direct messages and invites use "@" plus the sender,
  // board posts "bbs", and cohort board posts "b#" plus the cohort id.
  const Case cases[] = {
      {"numbered room line", room_line("#12"), "#12"},
      {"cohort lobby line", room_line("c#3"), "c#3"},
      {"private room line", room_line("rdz_abcd"), "rdz_abcd"},
      {"empty room id", room_line(""), std::nullopt},
      {"bad room number", room_line("#x1"), std::nullopt},
      {"roster", WireEvent(WireEvent::Roster{pl::RosterData{"#4", {}, {}, {}, {}}}), "#4"},
      {"peer left", WireEvent(WireEvent::PeerLeft{pl::PeerLeftData{"c#9", "erin"}}), "c#9"},
      {"dm", dm_from("bob", "x"), "@bob"},
      {"invite", WireEvent(invite), "@dave"},
      {"board post", WireEvent(WireEvent::BbsPost{}), "bbs"},
      {"board reply", WireEvent(WireEvent::BbsReply{}), "bbs"},
      {"cohort board post", WireEvent(cpost), "b#7"},
      {"cohort board reply", WireEvent(creply), "b#8"},
      {"system", notice("x"), std::nullopt},
      {"relay state", WireEvent(WireEvent::RelayState{pl::RelayStateData{"down", 0}}), std::nullopt},
      {"auth", WireEvent(WireEvent::Auth{}), std::nullopt},
      {"focus", WireEvent(WireEvent::FocusChanged{}), std::nullopt},
      {"room list", WireEvent(WireEvent::RoomList{}), std::nullopt},
      {"file done", WireEvent(WireEvent::FileDone{}), std::nullopt},
      {"lobby member", WireEvent(WireEvent::LobbyMemberOnline{"x"}), std::nullopt},
  };
  // SCOPED_TRACE tags each failure with the case name, since every case shares this one loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = convo_of(c.event);
    EXPECT_EQ(got.has_value(), c.key.has_value());
    if (got && c.key) {
      EXPECT_EQ(got->key(), *c.key);
    }
    // A case with no key must also be no chat, so convo_of and is_chat are checked to agree on
    // every kind.
    EXPECT_EQ(is_chat(c.event), c.key.has_value());
  }
}

TEST(BacklogTest, KeepsTheLast200PerConversationOldestFirst) {
  backlog::Backlog b;
  // 201 records under one key: the first, seq 1, is evicted, leaving seq 2 through 201.
  for (int i = 1; i <= 201; ++i) {
    EventRecord r;
    r.seq = static_cast<std::uint64_t>(i);
    b.push("@bob", r);
  }
  EventRecord other;
  other.seq = 999;
  // A record under a second key shows that the limit of 200 applies per conversation.
  b.push("#1", other);
  auto got = b.for_key("@bob");
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(got.front().seq, 2u);
  EXPECT_EQ(got.back().seq, 201u);
  // Consecutive seq values prove the kept records run oldest first with no gaps after the
  // eviction.
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].seq, got[i - 1].seq + 1);

  auto snap = b.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap["@bob"].size(), 200u);
  EXPECT_EQ(snap["#1"].size(), 1u);

  // An unknown key reads as empty, and clearing it leaves the snapshot's two keys in place.
  EXPECT_TRUE(b.for_key("@nobody").empty());
  b.clear("@nobody");
  b.clear("@bob");
  EXPECT_TRUE(b.for_key("@bob").empty());
  // Clearing a key removes it from the snapshot entirely, leaving only "#1".
  EXPECT_EQ(b.snapshot().size(), 1u);
  b.clear_all();
  EXPECT_TRUE(b.snapshot().empty());
}

using PublishTest = StateFixture;

TEST_F(PublishTest, ChatKeptWithoutSubscribersAndDropNoteIsDebugOnly) {
  auto s = make_state();
  tosk_config::testing::LogCapture logs;
  // No subscriber exists yet, so the publish has nowhere to go live, yet the line is still kept in
  // the backlog with its convo set.
  s->publish_own(dm_from("bob", "one"));
  auto kept = s->backlog.for_key("@bob");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(text_of(kept[0]), "one");
  EXPECT_EQ(kept[0].convo, std::optional<std::string>("@bob"));
  EXPECT_EQ(logs.count("event publish dropped (no subscribers or lagged)"), 1u);
  // The dropped-publish note is the only debug line captured, and it appears once.
  EXPECT_EQ(logs.count("[DEBUG]"), 1u);
}

TEST_F(PublishTest, OnlyChatKindsWithAKeyEnterTheBacklog) {
  auto s = make_state();
  // Each of these is either a non-chat kind or a room line whose id yields no key, so none of them
  // should be kept.
  s->publish_own(WireEvent(WireEvent::RelayState{pl::RelayStateData{"down", 0}}));
  s->publish_own(WireEvent(WireEvent::Auth{}));
  s->publish_own(notice("n"));
  s->publish_own(WireEvent(WireEvent::FocusChanged{}));
  s->publish_own(WireEvent(WireEvent::RoomList{}));
  s->publish_own(room_line(""));
  s->publish_own(room_line("#nope"));
  // A file result filed under a direct conversation is not a chat kind.
  auto file_done = EventRecord::local(WireEvent(WireEvent::FileDone{}), 1);
  // The convo is set by hand to show that a key alone is not enough; the event must also be a chat
  // kind.
  file_done.convo = "@bob";
  s->broadcast(file_done);
  // A chat kind whose record carries no key is not kept either.
  s->broadcast(EventRecord::local(dm_from("bob", "keyless"), 1));
  EXPECT_TRUE(s->backlog.snapshot().empty());
}

// The daemon's own word about a conversation is no chat kind, yet kept
// with that conversation's lines, so the past events show it as the inbox
// does; with the user's nick and without one (no inbox to file it in).
TEST_F(PublishTest, AnOwnNoticeIsKeptInItsConversationsBacklog) {
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "with a nick" : "without a nick");
    tosk_config::Config cfg;
    if (named) cfg.nick = "alice";
    auto s = make_state(std::move(cfg));
    // The relayed message goes first so the notice can be checked to follow it in arrival order.
    s->publish_relayed(dm_from("bob", "hello"), "bob", TransportKind::relay_sealed);
    s->file_own_notice("bob", notice("dm_held"));
    const auto got = s->backlog.for_key("@bob");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(text_of(got[0]), "hello");
    const auto* held = got[1].event.get_if<WireEvent::System>();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->value.code, "dm_held");
    EXPECT_EQ(got[1].convo, std::optional<std::string>("@bob"));
    // With a nick the notice is filed in the inbox as one entry; without one nothing is filed.
    EXPECT_EQ(s->inbox()->len(), named ? 1u : 0u) << "filed only with a nick";
  }
}

TEST_F(PublishTest, DirectMessagesAndInvitesFromOneNickShareAKey) {
  auto s = make_state();
  s->publish_relayed(dm_from("bob", "hello"), "bob", TransportKind::relay_sealed);
  WireEvent::RoomInvite invite;
  invite.from = "bob";
  invite.room_id = "rdz_01";
  s->publish_relayed(WireEvent(invite), "bob", TransportKind::relay_sealed);
  // The direct message and the invite from bob both land under "@bob", in the order they were
  // published.
  auto got = s->backlog.for_key("@bob");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].event.is<WireEvent::Dm>());
  EXPECT_TRUE(got[1].event.is<WireEvent::RoomInvite>());
}

TEST_F(PublishTest, RecordThenEventReachSubscribersWithTheirProvenance) {
  auto s = make_state();
  run([&](rt::Executor ex) -> rt::Task<void> {
    auto recs = s->subscribe_records(ex);
    auto evs = events->subscribe(ex);
    s->publish_own(room_line("#5", "own"));
    s->publish_relayed(dm_from("bob", "relayed"), "bob", TransportKind::relay_plain);

    auto r1 = co_await recs.recv();
    auto r2 = co_await recs.recv();
    TOSK_CO_ASSERT(r1.value && r2.value);
    // A fresh state numbers its first record 0, and ts is expected to be a nonzero time.
    EXPECT_EQ(r1.value->seq, 0u);
    EXPECT_EQ(r1.value->convo, std::optional<std::string>("#5"));
    // An own event carries no sender, "verified" trust and "local" transport, whereas the relayed
    // one carries its sender, "unverified" trust and the transport it came in by, with key_pinned
    // false.
    EXPECT_EQ(r1.value->prov.from, "");
    EXPECT_EQ(r1.value->prov.trust, "verified");
    EXPECT_EQ(r1.value->prov.transport, "local");
    EXPECT_GT(r1.value->ts, 0u);
    EXPECT_EQ(r2.value->convo, std::optional<std::string>("@bob"));
    EXPECT_EQ(r2.value->prov.from, "bob");
    EXPECT_EQ(r2.value->prov.trust, "unverified");
    EXPECT_EQ(r2.value->prov.transport, "relay_plain");
    EXPECT_FALSE(r2.value->prov.key_pinned);

    auto e1 = co_await evs.recv();
    auto e2 = co_await evs.recv();
    TOSK_CO_ASSERT(e1.value && e2.value);
    // The plain event stream is expected to carry the same events as the records, in the same
    // order.
    EXPECT_EQ(*e1.value, r1.value->event);
    EXPECT_EQ(*e2.value, r2.value->event);
  });
}

TEST_F(PublishTest, AuthStatusEventFollowsTheFlow) {
  struct Case {
    types::AuthStatus status;
    bool authenticated;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {as::Idle{}, false, std::nullopt},
      {as::InProgress{}, false, std::nullopt},
      {as::Authenticated{"alice"}, true, std::nullopt},
      {as::Failed{"bad token"}, false, "bad token"},
  };
  auto s = make_state();
  run([&](rt::Executor ex) -> rt::Task<void> {
    auto recs = s->subscribe_records(ex);
    for (const auto& c : cases) {
      // Only Authenticated yields authenticated true, and only Failed carries its error text into
      // auth_error.
      s->auth.set_status(c.status);
      s->publish_auth_status();
      auto got = co_await recs.recv();
      TOSK_CO_ASSERT(got.value);
      auto* auth = got.value->event.get_if<WireEvent::Auth>();
      TOSK_CO_ASSERT(auth);
      EXPECT_EQ(auth->value.authenticated, c.authenticated);
      EXPECT_EQ(auth->value.auth_error, c.error);
      // The status event is published with an empty sender, relay_plain transport and unverified
      // trust, and belongs to no conversation.
      EXPECT_EQ(got.value->prov.from, "");
      EXPECT_EQ(got.value->prov.transport, "relay_plain");
      EXPECT_EQ(got.value->prov.trust, "unverified");
      EXPECT_FALSE(got.value->convo);
    }
  });
}

}  // namespace
}  // namespace tosk_daemon::state
