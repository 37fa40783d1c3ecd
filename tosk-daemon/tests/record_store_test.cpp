// The store over real inbox records: the content id makes the same event,
// received twice with different provenance, one record; the records survive a
// reopen byte for byte.
#include "tosk_daemon/inbox/record_store.h"

#include <gtest/gtest.h>

#include "tosk_protocol/testing/temp_dir.h"

namespace tosk_daemon::inbox {
namespace {

namespace tp = tosk_protocol;
namespace ev = tp::wire::ev;
namespace pl = tp::wire::payloads;

tp::InboxRecord received(std::string text, tp::TransportKind via, std::uint32_t flags = 0) {
  tp::wire::WireEvent event = ev::System{.value = pl::SystemNotice{.code = "c", .msg = std::move(text)}};
  tp::Provenance prov{.from = "alice", .transport = via, .trust = tp::Trust::known};
  return tp::InboxRecord::make(0, 1700000000000, tp::Convo{tp::convo::Dm{.value = "alice"}},
                               std::move(prov), flags, std::move(event));
}

TEST(RecordStore, SameEventTwiceIsOneRecordAndSurvivesReopen) {
  tosk_protocol::testing::TempDir dir;
  std::vector<tp::InboxRecord> before;
  {
    auto store = InboxStore::open(dir.path(), "alice");
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ((*store)->append(received("hi", tp::TransportKind::p2p, 2)).value(), 1u);
    // The same event through the relay: same id, no new sequence number.
    EXPECT_EQ((*store)->append(received("hi", tp::TransportKind::relay_sealed)).value(), std::nullopt);
    EXPECT_EQ((*store)->append(received("again", tp::TransportKind::relay_sealed)).value(), 2u);
    before = (*store)->read_after(0, 10);
  }
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].prov.transport, tp::TransportKind::p2p);
  EXPECT_TRUE(before[0].mention());

  auto reopened = InboxStore::open(dir.path(), "alice");
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ((*reopened)->read_after(0, 10), before);
  EXPECT_EQ((*reopened)->unread_by_convo("cli").tallies,
            (std::vector<UnreadTally>{{tp::Convo{tp::convo::Dm{.value = "alice"}}, 2, 1}}));
}

}  // namespace
}  // namespace tosk_daemon::inbox
