// A snapshot's past events as the readers that count them take them.
#include "tosk_view/recent.h"

#include <gtest/gtest.h>

namespace tosk_view::recent {
namespace {

namespace pl = tosk_protocol::wire::payloads;
using W = tosk_protocol::wire::WireEvent;

TEST(Recent, ConfirmationsLeaveAndSoDoesAConversationOfNothingElse) {
  const W confirmed = W::DeliveryConfirmed{pl::DeliveryConfirmedData{5, "bob"}};
  const W line = W::Dm{pl::DmData{.from = "carol", .text = "hi"}};
  tosk_protocol::SnapshotResponse snap;
  // Only confirmations, so the emptied entry is removed.
  snap.recent["@bob"] = {confirmed, confirmed};
  // The DM survives alone and in its place.
  snap.recent["@carol"] = {confirmed, line, confirmed};
  // Empty from the start, so it stays, because only entries that drop_stream_only empties are
  // erased.
  snap.recent["@dave"] = {};
  drop_stream_only(snap);
  EXPECT_EQ(snap.recent.count("@bob"), 0u);
  EXPECT_EQ(snap.recent["@carol"], std::vector<W>{line});
  // count is used rather than operator[], which would insert the key.
  EXPECT_EQ(snap.recent.count("@dave"), 1u) << "what the daemon sent stays";
}

}  // namespace
}  // namespace tosk_view::recent
