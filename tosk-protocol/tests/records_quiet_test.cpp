/*
 * Checks how relay answers become NickQuiet records, and how NickQuiet and PolicyPrompt print and
 * round-trip through the binary form.
 */
#include "tosk_protocol/records_quiet.h"

#include <gtest/gtest.h>

#include "tosk_protocol/records_policy.h"

namespace tosk_protocol {
namespace {

TEST(NickQuiet, FromTheRelayAnswer) {
  auto answer = Json::parse(R"({"quiet":{
      "zed":{"dm":"off","invites":"contacts","contacts":"off","presence":"hidden"},
      "Ann":{"dm":3,"presence":null,"extra":"x"},
      "bo":"not an object",
      "\u00e9":{}
  },"other":1})");
  // Entries come back sorted by nick bytes, so "Ann" leads because uppercase sorts before
  // lowercase. Non-object entries and fields that are not strings fall back to open, open, open
  // and public. Unknown keys such as "extra" are dropped.
  auto q = nick_quiet_from_relay(answer);
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0], (NickQuiet{"Ann", "open", "open", "open", "public"}));
  EXPECT_EQ(q[1], (NickQuiet{"bo", "open", "open", "open", "public"}));
  EXPECT_EQ(q[2], (NickQuiet{"zed", "off", "contacts", "off", "hidden"}));
  EXPECT_EQ(q[3].nick, "\u00e9");  // bytes above ASCII sort last
  EXPECT_EQ(to_json_text(q[2]),
            R"({"nick":"zed","dm":"off","invites":"contacts","contacts":"off","presence":"hidden"})");
  EXPECT_EQ(decode<NickQuiet>(encode(q[2])), q[2]);
}

TEST(NickQuiet, MalformedAnswersGiveNothing) {
  // Any answer without a non-empty "quiet" object yields an empty list rather than an error.
  for (const char* text : {R"({})", R"({"quiet":[]})", R"({"quiet":"x"})", R"([1,2])", R"(null)",
                           R"({"quiet":{}})"})
    EXPECT_TRUE(nick_quiet_from_relay(Json::parse(text)).empty()) << text;
}

TEST(PolicyPrompt, Forms) {
  PolicyPrompt p{"p1", "caller", "send.dm", "send a message"};
  // The text form keeps declaration order, while dump_json of the value form prints keys
  // alphabetically.
  EXPECT_EQ(to_json_text(p),
            R"({"token":"p1","agent_label":"caller","capability":"send.dm","summary":"send a message"})");
  EXPECT_EQ(dump_json(*to_json_value(p)),
            R"({"agent_label":"caller","capability":"send.dm","summary":"send a message","token":"p1"})");
  EXPECT_EQ(decode<PolicyPrompt>(encode(p)), p);
}

}  // namespace
}  // namespace tosk_protocol
