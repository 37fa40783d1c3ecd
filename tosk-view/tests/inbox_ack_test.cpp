/*
 * Checks ack_through against the shared mark-read table, and checks that an empty listing
 * acknowledges nothing.
 */
#include "tosk_view/inbox_ack.h"

#include <gtest/gtest.h>

#include "tosk_view/testing/mark_read_cases.h"

namespace tosk_view::inbox {
namespace {

using tosk_protocol::InboxMessage;

TEST(AckThrough, SharedTable) {
  const auto cases = tosk_view::testing::mark_read_cases();
  // This stops an empty table from passing with no checks run.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) EXPECT_EQ(ack_through(c.listing, c.unread), c.answer) << c.name;
}

TEST(AckThrough, NothingShownAcknowledgesNothing) {
  const std::vector<InboxMessage> unread = {{.seq = 1, .convo = "@a"}};
  // Pending unread messages do not matter when nothing was shown.
  EXPECT_EQ(ack_through({}, unread), std::nullopt);
}

}  // namespace
}  // namespace tosk_view::inbox
