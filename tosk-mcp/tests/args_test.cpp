// Reading the tools' arguments: what is refused with -32602 before the tool
// runs, and what is read (those calls go on to the connect step, which fails
// here since no daemon listens).
#include <gtest/gtest.h>

#include "mcp_test_support.h"

namespace tosk_mcp::test {
namespace {

// -32603 is JSON-RPC's internal error. A case that ends with it got past argument reading and
// failed only at the connect step, which is how these cases show the arguments were accepted.
constexpr int reached_daemon = -32603;

TEST(McpArgs, RefusedOrRead) {
  struct Case {
    std::string tool;
    Json args;
    int code;
    std::string message;  // checked when not empty
  };
  // Every argument refusal starts with this prefix, and cases with an empty message check only the
  // prefix.
  const std::string bad = "failed to deserialize parameters: ";
  // For `limit`, 5.0 is refused even though it is whole, because it is a JSON float, and
  // 4294967296 is one past the uint32 range. For `thread`, 9223372036854775808 is one past
  // INT64_MAX, while INT64_MAX and INT64_MIN are accepted.
  const Case cases[] = {
      // Required members and their types.
      {"tosk_say", Json::object(), -32602, bad + "missing field `text`"},
      {"tosk_say", nullptr, -32602, bad + "missing field `text`"},
      {"tosk_say", {{"text", nullptr}}, -32602, ""},
      {"tosk_say", {{"text", 5}}, -32602, ""},
      {"tosk_say", {{"text", "x"}, {"target", 5}}, -32602, ""},
      {"tosk_say", {{"text", "x"}, {"target", nullptr}, {"extra", {1, 2}}}, reached_daemon, ""},
      {"tosk_dm", {{"text", "x"}}, -32602, bad + "missing field `nick`"},
      {"tosk_dm", {{"nick", "bob"}}, -32602, bad + "missing field `text`"},
      {"tosk_dm", {{"nick", nullptr}, {"text", "x"}}, -32602, ""},
      {"tosk_whois", Json::object(), -32602, bad + "missing field `nick`"},
      {"tosk_post", {{"text", "x"}}, -32602, bad + "missing field `subject`"},
      {"tosk_reply", {{"subject", "s"}, {"text", "x"}}, -32602, bad + "missing field `thread`"},
      // Not an object at all.
      {"tosk_say", Json::array({"text"}), -32602, ""},
      {"tosk_inbox", "limit", -32602, ""},
      // `limit`: an integer 0..4294967295, or null.
      {"tosk_inbox", nullptr, reached_daemon, ""},
      {"tosk_inbox", {{"limit", 0}}, reached_daemon, ""},
      {"tosk_inbox", {{"limit", 4294967295u}}, reached_daemon, ""},
      {"tosk_inbox", {{"limit", nullptr}}, reached_daemon, ""},
      {"tosk_inbox", {{"limit", -1}}, -32602, ""},
      {"tosk_inbox", {{"limit", 1.5}}, -32602, ""},
      {"tosk_inbox", {{"limit", 5.0}}, -32602, ""},
      {"tosk_inbox", {{"limit", 4294967296u}}, -32602, ""},
      {"tosk_inbox", {{"limit", "5"}}, -32602, ""},
      {"tosk_inbox", {{"unread_only", "yes"}}, -32602, ""},
      {"tosk_inbox", {{"unread_only", nullptr}}, -32602, ""},
      {"tosk_inbox", {{"convo", 3}}, -32602, ""},
      // `thread`: signed 64-bit.
      {"tosk_reply", {{"thread", "5"}, {"subject", "s"}, {"text", "x"}}, -32602, ""},
      {"tosk_reply", {{"thread", 1.5}, {"subject", "s"}, {"text", "x"}}, -32602, ""},
      {"tosk_reply", {{"thread", nullptr}, {"subject", "s"}, {"text", "x"}}, -32602, ""},
      {"tosk_reply", {{"thread", 9223372036854775808u}, {"subject", "s"}, {"text", "x"}}, -32602, ""},
      {"tosk_reply", {{"thread", 9223372036854775807}, {"subject", "s"}, {"text", "x"}}, reached_daemon, ""},
      {"tosk_reply", {{"thread", INT64_MIN}, {"subject", "s"}, {"text", "x"}}, reached_daemon, ""},
      // The snapshot ignores whatever it is given.
      {"tosk_snapshot", nullptr, reached_daemon, ""},
      {"tosk_snapshot", Json::array({1}), reached_daemon, ""},
      {"tosk_nothing", Json::object(), -32602, "tool not found"},
  };
  // Because nothing listens on dead_socket, every call that passes argument reading stops at the
  // connect, so no case needs a daemon.
  const ToskMcp server = server_at(dead_socket());
  for (const auto& c : cases) {
    auto out = server.call_tool(c.tool, c.args);
    // Every case must fail, whether refused or stopped at the connect step.
    ASSERT_FALSE(out) << c.tool << " " << c.args.dump();
    EXPECT_EQ(out.error().code, c.code) << c.tool << " " << c.args.dump() << ": " << out.error().message;
    // A refusal with no expected text must still be a deserialize error rather than some other
    // -32602, such as "tool not found".
    if (c.code == -32602 && c.message.empty()) {
      EXPECT_TRUE(out.error().message.starts_with(bad)) << out.error().message;
    }
    if (!c.message.empty()) {
      EXPECT_EQ(out.error().message, c.message);
    }
  }
}

}  // namespace
}  // namespace tosk_mcp::test
