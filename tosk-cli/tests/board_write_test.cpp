// Board write inputs: the HTTPS switch, actions and their paths, post bodies
// and derived reply subjects.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "tosk_cli/bbs/http_write.h"
#include "tosk_cli/board_input.h"
#include "tosk_config/testing/temp_home.h"
#include "tosk_view/format.h"

namespace tosk_cli {
namespace {

namespace grammar = command::grammar;

// Only the exact values "1" and "true" turn the switch on. "TRUE", "yes", "0", an empty value and
// an unset variable all leave it off.
TEST(BbsHttp, Enabled) {
  const std::pair<const char*, bool> cases[] = {{"1", true}, {"true", true}, {"yes", false}, {"TRUE", false},
                                                {"", false},  {"0", false}};
  for (const auto& [value, on] : cases)
    EXPECT_EQ(bbs::http::enabled(tosk_config::Env::fixed({{"TOSK_BBS_HTTP", value}})), on) << value;
  EXPECT_FALSE(bbs::http::enabled(tosk_config::Env::fixed({})));
}

// Each write command maps to a path, a JSON body and an acknowledgement. Post text joins the words
// with single spaces. The kind is lowercased, so "Reply" becomes "reply". Deleting a reply uses
// /bbs/reply/<id>/delete; any other kind, even "replies", uses the thread path /bbs/<id>/delete,
// while the acknowledgement repeats the kind as typed.
TEST(BbsHttp, ActionsPathsAndAcks) {
  struct Case {
    grammar::BbsCommand cmd;
    std::string path, body, ack;
  };
  const Case cases[] = {
      {grammar::bbs::Post{"subj", {"two", "words"}}, "/bbs", R"({"subject":"subj","text":"two words"})", "posted"},
      {grammar::bbs::Reply{"s", 9, {"x"}}, "/bbs/9/reply", R"({"subject":"s","text":"x"})", "replied in thread #9"},
      {grammar::bbs::Upvote{"Reply", 4}, "/bbs/4/upvote", R"({"kind":"reply"})", "upvoted reply #4"},
      {grammar::bbs::Delete{"Reply", 4}, "/bbs/reply/4/delete", "{}", "deleted reply #4"},
      {grammar::bbs::Delete{"thread", 4}, "/bbs/4/delete", "{}", "deleted thread #4"},
      {grammar::bbs::Delete{"replies", 4}, "/bbs/4/delete", "{}", "deleted replies #4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto action = bbs::http_action(c.cmd);
    ASSERT_TRUE(action);
    EXPECT_EQ(action->path(), c.path);
    EXPECT_EQ(action->body(), c.body);
    EXPECT_EQ(action->ack(), c.ack);
    // The fallback acknowledgement must match the action's own, so both give the same text for a
    // write.
    EXPECT_EQ(bbs::write_ack_fallback(c.cmd), c.ack);
  }
  // Read-only board commands have no HTTP action.
  EXPECT_FALSE(bbs::http_action(grammar::bbs::Thread{1}));
  EXPECT_FALSE(bbs::http_action(grammar::bbs::List{}));
  EXPECT_FALSE(bbs::http_action(grammar::bbs::Flux{}));
}

// Without a nick the write fails with a message that points at `tosk login`.
TEST(BbsHttp, NoNick) {
  tosk_config::testing::TempHome home;
  auto r = bbs::http::write(bbs::http::Action{bbs::http::Post{"a", "b"}}, std::nullopt, home.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no nick configured \xE2\x80\x94 run `tosk login` first");
}

// A file's content is returned unchanged, leading spaces and trailing newline kept. A file holding
// only whitespace counts as empty. Setting both a file and words is an error. With neither, the
// body is "" and no error is raised.
TEST(BoardBody, Table) {
  tosk_config::testing::TempHome home;
  const auto empty = (home.root() / "empty").string();
  const auto blank = (home.root() / "blank").string();
  const auto full = (home.root() / "full").string();
  // Constructing the stream creates the file with zero bytes.
  std::ofstream{empty};
  std::ofstream(blank) << " \n\t";
  std::ofstream(full) << "  body\n";
  const std::vector<std::string> words{"a", "b"};
  EXPECT_EQ(dispatch::board_body(std::nullopt, words), "a b");
  EXPECT_EQ(dispatch::board_body(std::nullopt, {}), "");
  EXPECT_EQ(dispatch::board_body(full, {}), "  body\n");
  EXPECT_EQ(dispatch::board_body(full, words).error().message(),
            "--file and inline text are both set; pass one or the other, so it is unambiguous what gets posted");
  EXPECT_EQ(dispatch::board_body(empty, {}).error().message(), empty + " is empty \xE2\x80\x94 nothing to post");
  EXPECT_EQ(dispatch::board_body(blank, {}).error().message(), blank + " is empty \xE2\x80\x94 nothing to post");
  // Only the prefix is checked, because the rest of the message is the system's error text.
  EXPECT_TRUE(dispatch::board_body((home.root() / "missing").string(), {})
                  .error()
                  .message()
                  .starts_with("reading the post body from " + (home.root() / "missing").string() + ": "));
}

// The path "-" reads standard input. Reopening stdin on /dev/null gives immediate end of input,
// and clearing cin drops any end-of-file or fail flag left by earlier tests.
TEST(BoardBody, EmptyStdin) {
  ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
  std::cin.clear();
  EXPECT_EQ(dispatch::board_body("-", {}).error().message(), "- is empty \xE2\x80\x94 nothing to post");
}

// A given subject is kept whatever the body's length. A derived subject is the body itself up to
// 140 bytes; past that it is cut to 137 bytes plus "...". For example, 200 'x' gives 137 'x' +
// "..." = 140 bytes, while the body keeps all 200.
TEST(BoardReply, Subject) {
  EXPECT_EQ(dispatch::board_reply("given", 1, 2, std::string(300, 'x')).subject, "given");
  EXPECT_EQ(dispatch::board_reply(std::nullopt, 1, 2, std::string(140, 'x')).subject, std::string(140, 'x'));
  const auto ascii = dispatch::board_reply(std::nullopt, 1, 2, std::string(200, 'x'));
  EXPECT_EQ(ascii.subject, std::string(137, 'x') + "...");
  EXPECT_EQ(ascii.subject.size(), 140u);
  EXPECT_EQ(ascii.body.size(), 200u);
  // "é" takes bytes 136 and 137: it does not fit in 137 bytes and goes whole.
  const auto multi = dispatch::board_reply(std::nullopt, 1, 2, std::string(136, 'x') + "\xC3\xA9" + std::string(60, 'y'));
  EXPECT_EQ(multi.subject, std::string(136, 'x') + "...");
}

// Any response that is not a thread view gives the not-found line in all three formats. A thread
// view gives thread_lines for human, the encoded response for binary, and its JSON value for json.
TEST(BbsThreadReport, Forms) {
  using tosk_protocol::CmdResponse;
  namespace resp = tosk_protocol::resp;
  const CmdResponse other(resp::SendResult{1, false, 7});
  for (auto f : {ctx::Format::human, ctx::Format::json, ctx::Format::binary})
    EXPECT_EQ(bbs::thread_report(f, 5, other), report::lines_report({"(thread #5 not found or empty)"}));
  resp::BbsThreadView view;
  view.thread.id = 5;
  view.thread.subject = "hello";
  view.thread.text = "body";
  const CmdResponse thread(view);
  const auto human = std::get<report::Lines>(bbs::thread_report(ctx::Format::human, 5, thread)).lines;
  EXPECT_EQ(human, tosk_view::format::thread_lines(view.thread, view.replies));
  EXPECT_FALSE(human.empty());
  EXPECT_EQ(std::get<report::BinaryBytes>(bbs::thread_report(ctx::Format::binary, 5, thread)).bytes,
            tosk_protocol::encode(thread));
  EXPECT_EQ(std::get<report::JsonValue>(bbs::thread_report(ctx::Format::json, 5, thread)).value,
            *tosk_protocol::to_json_value(thread));
}

}  // namespace
}  // namespace tosk_cli
