// Relay answers carried over into the typed replies that round trips await.
#include <gtest/gtest.h>

#include "tosk_daemon/state/op_replies.h"

namespace tosk_daemon::state::types {
namespace {

TEST(OpRepliesTest, WhoisCarriesEverythingButNickAndTag) {
  server::WhoisResult r;
  r.solicited = tosk_protocol::signaling::OpId{9};
  r.nick = *tosk_protocol::Nick::try_new("bob");
  r.online = true;
  r.peer_key = tosk_protocol::PeerKey{{1}};
  r.device_keys = {tosk_protocol::PeerKey{{2}}, tosk_protocol::PeerKey{{3}}};
  struct Case {
    tosk_protocol::LastSeen seen;
    tosk_protocol::TimestampSecs want;
  };
  // Both cases reuse the same result object and change only last_seen, so every other expectation
  // must hold for each of them.
  for (const auto& c : {Case{tosk_protocol::LastSeen(tosk_protocol::LastSeenNever{}), 0},
                        Case{tosk_protocol::LastSeen(tosk_protocol::LastSeenAt{1700000000}), 1700000000}}) {
    r.last_seen = c.seen;
    // The expectations compare online, last_seen, the peer key, the device keys and prekey; the
    // solicited tag and nick set above are never compared with the reply.
    auto w = WhoisOpReply::from(r);
    EXPECT_TRUE(w.online);
    // A never-seen value is expected to become 0, and a seen-at value its own seconds, here
    // 1700000000.
    EXPECT_EQ(w.last_seen, c.want);
    EXPECT_EQ(w.peer_key, r.peer_key);
    EXPECT_EQ(w.device_keys, r.device_keys);
    EXPECT_FALSE(w.prekey);
  }
}

TEST(OpRepliesTest, ClaimHolderBecomesText) {
  server::ClaimResult r;
  r.key = "build-lock";
  r.granted = false;
  r.holder = *tosk_protocol::Nick::try_new("carol");
  r.expires_ts = 42;
  // The holder nick is expected as plain text beside the key, the granted flag and the expiry,
  // which pass through unchanged.
  EXPECT_EQ(ClaimOpReply::from(r), (ClaimOpReply{"build-lock", false, "carol", 42}));
  r.holder.reset();
  r.granted = true;
  // With the holder reset, the reply's holder is expected as nullopt.
  EXPECT_EQ(ClaimOpReply::from(r), (ClaimOpReply{"build-lock", true, std::nullopt, 42}));
}

TEST(OpRepliesTest, LobbyJoinedFromEitherLobby) {
  server::ThreadLobbyJoined t;
  t.thread_id = 5;
  t.roster = {tosk_protocol::RosterEntry{*tosk_protocol::Nick::try_new("a"), 1}};
  server::CohortLobbyJoined c;
  c.cohort_id = 6;
  EXPECT_EQ(LobbyJoinedOpReply::from(t).id, 5);
  EXPECT_EQ(LobbyJoinedOpReply::from(t).roster, t.roster);
  EXPECT_EQ(LobbyJoinedOpReply::from(c).id, 6);
  // A cohort lobby join carries no roster, so its reply's roster is expected empty while the
  // thread lobby's roster is copied.
  EXPECT_TRUE(LobbyJoinedOpReply::from(c).roster.empty());
}

}  // namespace
}  // namespace tosk_daemon::state::types
