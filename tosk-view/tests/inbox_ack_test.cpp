#include "tosk_view/inbox_ack.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tosk_view/testing/golden.h"

namespace tosk_view::inbox {
namespace {

using tosk_protocol::InboxMessage;

std::vector<InboxMessage> expand(const nlohmann::json& ranges) {
  std::vector<InboxMessage> out;
  for (const auto& r : ranges) {
    for (std::uint64_t s = r[0].get<std::uint64_t>(); s <= r[1].get<std::uint64_t>(); ++s) {
      out.push_back(InboxMessage{.seq = s, .convo = r[2].get<std::string>()});
    }
  }
  return out;
}

TEST(AckThrough, SharedTable) {
  const auto table =
      nlohmann::json::parse(tosk_view::testing::read_file(tosk_view::testing::golden_path("mark_read_target.json")));
  ASSERT_FALSE(table["cases"].empty());
  for (const auto& c : table["cases"]) {
    const auto shown = expand(c["listing"]);
    const auto unread = expand(c["unread"]);
    const auto want = c["answer"].is_null() ? std::nullopt : std::optional(c["answer"].get<std::uint64_t>());
    EXPECT_EQ(ack_through(shown, unread), want) << c["name"];
  }
}

TEST(AckThrough, NothingShownAcknowledgesNothing) {
  const std::vector<InboxMessage> unread = {{.seq = 1, .convo = "@a"}};
  EXPECT_EQ(ack_through({}, unread), std::nullopt);
}

}  // namespace
}  // namespace tosk_view::inbox
