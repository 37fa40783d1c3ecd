// Report presentation: each variant's bytes per output format, write
// failures, and the debug forms of responses.
#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>

#include "tosk_cli/completions.h"
#include "tosk_cli/report/debug_form.h"
#include "tosk_cli/report/present.h"
#include "tosk_ipc/testing/env_scope.h"
#include "tosk_ipc/testing/fake_daemon.h"

namespace tosk_cli::report {
namespace {

using ctx::Format;
using tosk_protocol::Bytes;
using tosk_protocol::CmdResponse;
using tosk_protocol::Json;

// Presents one report into a string stream, expects success, and returns the bytes written.
std::string shown(Report report, Format format) {
  std::ostringstream out;
  const auto status = present(std::move(report), format, out);
  EXPECT_TRUE(status) << status.error().message();
  return out.str();
}

// Takes `room` bytes, then fails every write.
class ShortBuf : public std::streambuf {
 public:
  // room_ counts the bytes still accepted before every write fails.
  explicit ShortBuf(std::size_t room) : room_(room) {}
  std::string taken;

 protected:
  // Bulk writes are cut to the remaining room, and the short count returned tells the stream that
  // the write failed.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const auto k = std::min<std::size_t>(room_, static_cast<std::size_t>(n));
    taken.append(s, k);
    room_ -= k;
    return static_cast<std::streamsize>(k);
  }
  // Single-character writes fail once room reaches zero, and an EOF passed in is refused rather
  // than stored.
  int_type overflow(int_type c) override {
    if (room_ == 0 || traits_type::eq_int_type(c, traits_type::eof())) return traits_type::eof();
    taken.push_back(traits_type::to_char_type(c));
    --room_;
    return c;
  }

 private:
  std::size_t room_;
};

// Under human, each line gets a newline, and Ok or no lines print nothing. json wraps lines with
// "ok":true. binary writes the raw bytes plus one newline, even when there are none.
TEST(Present, EachVariantInEachFormat) {
  const Bytes attach{0x2F, 0x01, 0x00, 0x00};
  struct Case {
    std::string name;
    Report report;
    std::string human, json, binary;
  };
  const std::string attach_debug =
      "AttachResult {\n    attached: true,\n    stolen: false,\n    holder_pid: None,\n}\n";
  // Bytes that decode are shown multi-line under human and as an object under json. The same bytes
  // with the last one changed no longer decode and, like empty bytes, give a placeholder line and
  // null.
  const Case cases[] = {
      {"ok", Ok{}, "", "{\"ok\":true}\n", ""},
      {"lines", Lines{{"a", "b"}}, "a\nb\n", "{\"lines\":[\"a\",\"b\"],\"ok\":true}\n", "a\nb\n"},
      {"no lines", Lines{}, "", "{\"lines\":[],\"ok\":true}\n", ""},
      {"response bytes", BinaryBytes{attach}, attach_debug,
       "{\"attach_result\":{\"attached\":true,\"stolen\":false,\"holder_pid\":null}}\n",
       std::string("\x2F\x01\x00\x00\n", 5)},
      {"bytes ending in a newline", BinaryBytes{{0x2F, 0x01, 0x00, 0x0A}}, "(unable to decode response)\n",
       "null\n", std::string("\x2F\x01\x00\x0A\n", 5)},
      {"undecodable", BinaryBytes{{0xFF, 0xFF}}, "(unable to decode response)\n", "null\n",
       std::string("\xFF\xFF\n", 3)},
      {"empty bytes", BinaryBytes{}, "(unable to decode response)\n", "null\n", "\n"},
      {"json value", JsonValue{Json{{"b", 1}, {"a", Json::array()}}}, "{\n  \"a\": [],\n  \"b\": 1\n}\n",
       "{\"a\":[],\"b\":1}\n", "{\"a\":[],\"b\":1}\n"},
  };
  // Each report is presented three times from a fresh copy, because present takes it by value.
  for (const auto& c : cases) {
    EXPECT_EQ(shown(c.report, Format::human), c.human) << c.name;
    EXPECT_EQ(shown(c.report, Format::json), c.json) << c.name;
    EXPECT_EQ(shown(c.report, Format::binary), c.binary) << c.name;
  }
}

// Object keys come out sorted at every depth whatever their insertion order. json stays compact on
// one line, while human indents by two spaces. Non-ASCII text is written as is, but the newline is
// escaped.
TEST(Present, JsonMembersSortedAtEveryDepthPrettyOnlyUnderHuman) {
  Json inner = Json::object();
  inner["zeta"] = "é\n";
  inner["alpha"] = Json::object();
  Json value = Json::object();
  value["z"] = Json::array({inner});
  value["m"] = nullptr;
  value["a"] = 3;
  EXPECT_EQ(shown(JsonValue{value}, Format::json), "{\"a\":3,\"m\":null,\"z\":[{\"alpha\":{},\"zeta\":\"é\\n\"}]}\n");
  EXPECT_EQ(shown(JsonValue{value}, Format::human),
            "{\n"
            "  \"a\": 3,\n"
            "  \"m\": null,\n"
            "  \"z\": [\n"
            "    {\n"
            "      \"alpha\": {},\n"
            "      \"zeta\": \"é\\n\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

// JSON text holding invalid UTF-8 prints just a newline under json. Under human, lines are raw
// bytes.
TEST(Present, TextThatIsNotUtf8PrintsAnEmptyJsonLine) {
  EXPECT_EQ(shown(JsonValue{Json(std::string("\xFF"))}, Format::json), "\n");
  EXPECT_EQ(shown(Lines{{std::string("\xC3")}}, Format::json), "\n");
  // Lines are bytes under human: passed through untouched.
  EXPECT_EQ(shown(Lines{{std::string("\xC3")}}, Format::human), "\xC3\n");
}

// The completion script must match write_script's output exactly in every format.
TEST(Present, CompletionsWholeInEveryFormat) {
  std::ostringstream want;
  ASSERT_TRUE(completions::write_script(completions::Shell::zsh, want));
  ASSERT_FALSE(want.str().empty());
  for (const auto format : {Format::human, Format::json, Format::binary}) {
    EXPECT_EQ(shown(CompletionScript{completions::Shell::zsh}, format), want.str());
  }
}

TEST(Present, AFailedWriteEndsThePresentationWithTheIoError) {
  for (const auto format : {Format::human, Format::binary}) {
    // With room for 3 bytes, "a\n" and then "b" get through. The failed write ends the
    // presentation with an "io" error, so "c" is never written.
    ShortBuf buf(3);  // "a\n" and one byte of the second line
    std::ostream out(&buf);
    const auto status = present(Lines{{"a", "bb", "c"}}, format, out);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code(), "io");
    EXPECT_EQ(buf.taken, "a\nb");
  }
  // With zero room, even the first write fails, in json and binary too.
  ShortBuf none(0);
  std::ostream out(&none);
  EXPECT_FALSE(present(Ok{}, Format::json, out));
  EXPECT_FALSE(present(BinaryBytes{{1}}, Format::binary, out));
}

// A stream request is served by the daemon at TOSK_SOCKET, with TOSK_NO_SPAWN set. The fake daemon
// answers hello and then an empty board list, which renders as the empty-board hint.
TEST(Present, AStreamRequestGoesToTheStreamLoop) {
  // The board list, from a fake daemon; nothing else may be started.
  tosk_ipc::testing::FakeDaemon d(tosk_ipc::testing::FakeDaemon::hello_then(
      tosk_ipc::testing::answer(CmdResponse{tosk_protocol::resp::BbsList{}})));
  tosk_ipc::testing::EnvScope env;
  env.set("TOSK_SOCKET", d.path());
  env.set("TOSK_NO_SPAWN", "1");
  std::ostringstream out;
  const auto status = present(stream::StreamRequest{stream::BoardListRequest{}}, Format::human, out);
  EXPECT_TRUE(status) << status.error().message();
  EXPECT_EQ(out.str(), "(no posts yet — be the first: `tosk bbs post -s <subject> <text>`)\n");
}

// debug_line gives a one-line form, and debug_multi_line gives a four-space-indented form with
// trailing commas. Strings are quoted with escaped quotes, optionals show as Some(...), and unset
// fields print their defaults.
TEST(DebugForm, OneLineAndMultiLine) {
  namespace resp = tosk_protocol::resp;
  EXPECT_EQ(debug_line(CmdResponse(resp::SendResult{1, false, 7})), "SendResult { delivered: 1, queued: false, msg_id: 7 }");
  // The unexpected-response error is the one-line form with a fixed prefix.
  EXPECT_EQ(unexpected_response(CmdResponse(resp::SendResult{1, false, 7})).message(),
            "unexpected response: SendResult { delivered: 1, queued: false, msg_id: 7 }");

  resp::Whois whois;
  whois.nick = "bo\"b";
  whois.peer_key = "ab";
  whois.device_keys = {"k1", "k2"};
  EXPECT_EQ(debug_line(CmdResponse(whois)),
            "Whois { nick: \"bo\\\"b\", online: false, last_seen: 0, peer_key: Some(\"ab\"), "
            "device_keys: [\"k1\", \"k2\"] }");
  EXPECT_EQ(debug_multi_line(CmdResponse(whois)),
            "Whois {\n"
            "    nick: \"bo\\\"b\",\n"
            "    online: false,\n"
            "    last_seen: 0,\n"
            "    peer_key: Some(\n"
            "        \"ab\",\n"
            "    ),\n"
            "    device_keys: [\n"
            "        \"k1\",\n"
            "        \"k2\",\n"
            "    ],\n"
            "}");

  tosk_protocol::BbsThread thread;
  thread.id = -4;
  thread.nick = tosk_protocol::Nick::from_stored("al");
  thread.pot = tosk_protocol::Flux{"12"};
  EXPECT_EQ(debug_line(CmdResponse(resp::BbsList{{thread}})),
            "BbsList { threads: [BbsThread { id: -4, nick: Nick(\"al\"), subject: \"\", text: \"\", ts: 0, "
            "pot: Flux(\"12\"), upvotes: 0, reply_count: 0, last_reply_ts: 0 }] }");
  EXPECT_EQ(debug_line(CmdResponse(resp::BbsList{})), "BbsList { threads: [] }");
  EXPECT_EQ(debug_multi_line(CmdResponse(resp::BbsList{})), "BbsList {\n    threads: [],\n}");

  // debug_line also accepts a plain IdCard, not only a response.
  const tosk_protocol::IdCard card{1, "al", "00ff"};
  EXPECT_EQ(debug_line(card), "IdCard { v: 1, nick: \"al\", peer_key_hex: \"00ff\" }");
}

}  // namespace
}  // namespace tosk_cli::report
