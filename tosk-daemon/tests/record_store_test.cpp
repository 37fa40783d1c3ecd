// The store over real inbox records: the content id makes the same event,
// received twice with different provenance, one record; the records survive a
// reopen byte for byte.
#include "tosk_daemon/inbox/record_store.h"

#include <gtest/gtest.h>

#include "tosk_protocol/crypto/x25519.h"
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

tp::InboxRecord dm_from(const tp::PeerKey* key, tp::TransportKind via, std::string text, std::uint64_t ts,
                        std::uint64_t msg_id) {
  tp::wire::WireEvent event = ev::Dm{.value = pl::DmData{"alice", "", std::move(text), ts, msg_id}};
  tp::Provenance prov{.from = "alice", .transport = via, .trust = tp::Trust::known};
  if (key != nullptr) prov.key = *key;
  return tp::InboxRecord::make(0, 1700000000000, tp::Convo{tp::convo::Dm{.value = "alice"}}, std::move(prov), 0,
                               std::move(event));
}

// A direct message is known by what its sender wrote, under the key that
// sealed it or held its tunnel: copies that differ in the relay's item id
// or the tunnel's message id are one record, also after a reopen; another
// key, time stamp or text is another message, and so is a copy nothing
// proves the sender of.
TEST(RecordStore, ADirectMessageIsKnownByItsSendersKeyTimeStampAndText) {
  const auto alice = tp::crypto::X25519Secret::generate().public_key();
  const auto mallory = tp::crypto::X25519Secret::generate().public_key();
  struct Case {
    const char* name;
    tp::InboxRecord copy;
    bool kept_again;
  };
  const auto sealed = tp::TransportKind::relay_sealed;
  const Case cases[] = {
      {"another mailbox item id", dm_from(&alice, sealed, "hello", 77, 9), false},
      {"the tunnel's copy", dm_from(&alice, tp::TransportKind::p2p, "hello", 77, 3), false},
      {"another sender key", dm_from(&mallory, sealed, "hello", 77, 9), true},
      {"another time stamp", dm_from(&alice, sealed, "hello", 78, 9), true},
      {"another text", dm_from(&alice, sealed, "hello!", 77, 9), true},
      {"no key", dm_from(nullptr, tp::TransportKind::relay_plain, "hello", 77, 9), true},
  };
  for (const bool reopen : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (reopen ? ", reopened" : ""));
      tosk_protocol::testing::TempDir dir;
      auto store = InboxStore::open(dir.path(), "bob");
      ASSERT_TRUE(store) << store.error().message();
      ASSERT_EQ((*store)->append(dm_from(&alice, sealed, "hello", 77, 4)).value(), 1u);
      if (reopen) {
        store->reset();
        store = InboxStore::open(dir.path(), "bob");
        ASSERT_TRUE(store) << store.error().message();
      }
      const auto again = (*store)->append(c.copy);
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_EQ(again->has_value(), c.kept_again);
      EXPECT_EQ((*store)->len(), c.kept_again ? 2u : 1u);
    }
  }
}

}  // namespace
}  // namespace tosk_daemon::inbox
