/*
 * Checks approval_summary, which turns a protocol command into the text shown when asking for
 * approval. The text is the command's name, followed by its fields as compact JSON, or the name
 * alone when the command has no fields. The tests fix the exact text for each command, the
 * escaping of bytes a terminal would act on, and how an over-long summary is shortened.
 */
#include "tosk_daemon/policy/summary.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tosk_daemon::policy {
namespace {

// Not `cmd`: in this namespace that name means the daemon's own command types.
namespace pcmd = tosk_protocol::cmd;

TEST(ApprovalSummary, NamesTargetAndPath) {
  struct Case {
    pcmd::Cmd command;
    std::string_view summary;
  };
  // Keys appear in the order the struct declares its fields, and Login's token is swapped for a
  // placeholder rather than shown.
  const std::vector<Case> cases = {
      {pcmd::FileSend{.nick = "bob", .path = "/home/me/report.pdf"},
       R"(file_send {"nick":"bob","path":"/home/me/report.pdf"})"},
      {pcmd::FileAccept{.transfer_id = "00ff", .dest_dir = "/tmp/in"},
       R"(file_accept {"transfer_id":"00ff","dest_dir":"/tmp/in"})"},
      {pcmd::ContactRemove{.nick = "eve"}, R"(contact_remove {"nick":"eve"})"},
      {pcmd::QuietPolicySet{.axis = "dm", .value = "off"},
       R"(quiet_policy_set {"axis":"dm","value":"off"})"},
      {pcmd::Shutdown{}, "shutdown"},
      // The relay token never reaches a prompt.
      {pcmd::Login{.nick = "me", .token = "tok_secret"}, R"(login {"nick":"me","token":"<redacted>"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(approval_summary(c.command), c.summary) << c.command.name();
  }
}

TEST(ApprovalSummary, EscapesWhatATerminalActsOn) {
  struct Case {
    std::string path;
    std::string_view shown;
  };
  const std::vector<Case> cases = {
      {"a\x1b[2Jb", R"(a\u001b[2Jb)"},
      {"a\nb", R"(a\nb)"},
      {"a\x7f" "b", R"(a\u007fb)"},
      {"a\u009b" "31mb", R"(a\u009b31mb)"},     // C1 CSI
      {"photo\u202egpj.exe", R"(photo\u202egpj.exe)"},  // right-to-left override
      {"caf\u00e9", "caf\u00e9"},                // ordinary text stays
      {"a\xff" "b", R"(a\xffb)"},
  };
  for (const auto& c : cases) {
    const std::string s = approval_summary(pcmd::FileSend{.nick = "bob", .path = c.path});
    // The doubled braces are fmt's escape for literal braces, so only {} receives the expected
    // path.
    EXPECT_EQ(s, fmt::format(R"(file_send {{"nick":"bob","path":"{}"}})", c.shown)) << c.path;
  }
}

TEST(ApprovalSummary, LongSummaryKeepsHeadAndTail) {
  std::string path = "/home/me/";
  // The path comes to 9 + 600 + 17 = 626 bytes, which is above the limit on its own, so the
  // summary has to be cut.
  for (int i = 0; i < 300; ++i) path += "\u00e9";  // two bytes each
  path += "/secret-plans.pdf";
  const std::string s = approval_summary(pcmd::FileSend{.nick = "bob", .path = path});
  // The three extra bytes are the ellipsis, which takes three bytes in UTF-8.
  EXPECT_LE(s.size(), 512u + 3u);
  EXPECT_TRUE(s.starts_with(R"(file_send {"nick":"bob","path":"/home/me/)")) << s;
  EXPECT_TRUE(s.ends_with(R"(/secret-plans.pdf"})")) << s;
  EXPECT_NE(s.find("…"), std::string::npos);
  // Cut on character boundaries: still valid UTF-8 of é's around the ellipsis.
  const auto cut = s.find("…");
  EXPECT_EQ(s.substr(cut - 2, 2), "\u00e9");
  // cut + 3 steps past the ellipsis's own three bytes.
  EXPECT_EQ(s.substr(cut + 3, 2), "\u00e9");
}

}  // namespace
}  // namespace tosk_daemon::policy
