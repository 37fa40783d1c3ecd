// The agent guide the daemon writes into agent hosts, against the program
// itself: every `tosk …` command it shows parses with the command grammar,
// and every line it gives as an example of what `tosk events` and `tosk
// wait` print is one they do print.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tosk_cli/command/parse.h"
#include "tosk_cli/inbox_verbs.h"
#include "tosk_daemon/policy/summary.h"
#include "tosk_daemon/server/request_dispatch.h"
#include "tosk_platform/plugin.h"
#include "tosk_view/format.h"

namespace tosk_test::agent_guide {
namespace {

namespace wire = tosk_protocol::wire;
using W = wire::WireEvent;

std::string guide() {
  for (const auto& host : tosk_platform::plugin::HOSTS) {
    for (const auto& drop : host.drops) {
      for (const auto& file : drop.files) {
        if (file.name == "SKILL.md") return std::string(*file.content);
      }
    }
  }
  ADD_FAILURE() << "no host receives SKILL.md";
  return {};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every command the guide shows: the code spans of its prose that begin with
// "tosk ", and the lines of its code blocks that do.
std::vector<std::string> shown_commands(const std::string& text) {
  std::vector<std::string> out;
  bool in_block = false;
  for (const auto& line : lines_of(text)) {
    if (line.starts_with("```")) {
      in_block = !in_block;
      continue;
    }
    if (in_block) {
      if (line.starts_with("tosk ")) out.push_back(line);
      continue;
    }
    for (std::size_t open = line.find('`'); open != std::string::npos;) {
      const std::size_t close = line.find('`', open + 1);
      if (close == std::string::npos) break;
      const std::string span = line.substr(open + 1, close - open - 1);
      if (span.starts_with("tosk ") || span == "tosk") out.push_back(span);
      open = line.find('`', close + 1);
    }
  }
  return out;
}

// What each placeholder of the guide stands for in a parse.
const std::map<std::string, std::string>& samples() {
  static const std::map<std::string, std::string> m = {
      {"axis", "dm"},         {"convo", "@bob"},      {"file", "notes.txt"}, {"fingerprint", "ab12cd34"},
      {"id", "7"},            {"key", "deploy/prod"}, {"n", "100"},          {"name", "my-session"},
      {"nick", "bob"},        {"room", "rdz_00112233445566778899aabbccddeeff"},
      {"secs", "30"},         {"subject", "hello"},   {"text", "hi"},        {"thread", "4"},
      {"token", "p1"},        {"transfer", "t1"},     {"ttl", "15m"},        {"value", "contacts"},
  };
  return m;
}

// The words of a shown command, a quoted text one word; "<name>" becomes
// its sample. Empty when a placeholder has none.
std::optional<std::vector<std::string>> words_of(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool any = false;
  for (char ch : command) {
    if (ch == '"') {
      quoted = !quoted;
      any = true;
    } else if (ch == ' ' && !quoted) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += ch;
      any = true;
    }
  }
  if (any) words.push_back(word);
  for (auto& w : words) {
    if (!w.starts_with('<') || !w.ends_with('>')) continue;
    const auto it = samples().find(w.substr(1, w.size() - 2));
    if (it == samples().end()) return std::nullopt;
    w = it->second;
  }
  return words;
}

// The forms of a command with "[…]" parts and "a|b" choices: every choice
// of each word, and the optional parts all given or all left out.
std::vector<std::string> forms_of(const std::string& command) {
  std::vector<std::string> bracketless;
  std::string all;
  std::string none;
  int depth = 0;
  for (char ch : command) {
    if (ch == '[') {
      ++depth;
      continue;
    }
    if (ch == ']') {
      --depth;
      continue;
    }
    all += ch;
    if (depth == 0) none += ch;
  }
  std::vector<std::string> out;
  for (const std::string& base : {all, none}) {
    std::vector<std::string> forms{""};
    std::istringstream in(base);
    for (std::string word; in >> word;) {
      std::vector<std::string> choices;
      if (word.starts_with('"') || word.find('|') == std::string::npos) {
        choices.push_back(word);
      } else {
        std::istringstream alternatives(word);
        for (std::string a; std::getline(alternatives, a, '|');) choices.push_back(a);
      }
      std::vector<std::string> next;
      for (const auto& f : forms) {
        for (const auto& c : choices) next.push_back(f.empty() ? c : f + " " + c);
      }
      forms = std::move(next);
    }
    // A quoted text keeps its spaces: the words are split again by `words_of`.
    for (auto& f : forms) {
      if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
    }
  }
  return out;
}

TEST(AgentGuide, EveryCommandItShowsParsesWithTheCommandGrammar) {
  const auto commands = shown_commands(guide());
  ASSERT_GT(commands.size(), 30u);
  for (const auto& command : commands) {
    for (const auto& form : forms_of(command)) {
      const auto words = words_of(form);
      ASSERT_TRUE(words) << "a placeholder without a sample in: " << command;
      // The first word, "tosk", stands where the program's path does.
      const auto parsed = tosk_cli::command::parse_from_argv(*words);
      EXPECT_TRUE(parsed) << "`" << form << "` (from `" << command << "`): "
                          << (parsed ? "" : parsed.error().err + parsed.error().out);
    }
  }
}

// Local time is UTC for the shown times; the zone is put back after.
class Utc {
 public:
  Utc() {
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~Utc() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  Utc(const Utc&) = delete;
  Utc& operator=(const Utc&) = delete;

 private:
  std::optional<std::string> old_;
};

// The lines of the code blocks of one section.
std::vector<std::string> block_lines(const std::string& text, std::string_view section) {
  std::vector<std::string> out;
  bool inside = false;
  bool in_block = false;
  for (const auto& line : lines_of(text)) {
    if (line.starts_with("## ")) inside = line == section;
    if (!inside) continue;
    if (line.starts_with("```")) {
      in_block = !in_block;
    } else if (in_block) {
      out.push_back(line);
    }
  }
  return out;
}

TEST(AgentGuide, ItsEventLinesAreTheOnesTheProgramPrints) {
  const Utc utc;
  // 2024-01-01 11:55 UTC, in milliseconds.
  constexpr std::uint64_t at = 1'704'110'100'000;
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  tosk_protocol::BbsThread post{.id = 4,
                                .nick = *tosk_protocol::Nick::try_new("carol"),
                                .subject = "release notes",
                                .text = "the notes for the next release are up",
                                .ts = now - 300,
                                .pot = tosk_protocol::Flux{"3"},
                                .upvotes = 2};
  const std::string prompt = tosk_daemon::server::approval_notice_text(
      "claude", tosk_policy::capability::Capability::contacts_write,
      tosk_daemon::policy::approval_summary(tosk_protocol::cmd::ContactAdd{"bob", std::nullopt}), "p1");
  const std::vector<W> events = {
      W(W::Dm{{"bob", "", "hey, are you around?", at, 1}}),
      W(W::PeerMessage{{"#4", "", "carol", "anyone seen the build logs?", at + 60'000, 2}}),
      W(W::PeerMessage{{"rdz_00112233445566778899aabbccddeeff", "ops", "alice", "notes for today", at + 120'000, 3}}),
      W(W::BbsPost{post}),
      W(W::System{wire::payloads::SystemNotice::info("policy_prompt", prompt)}),
      W(wire::ev::FileOffer{.transfer_id = "t1", .from = "bob", .name = "notes.txt", .size_bytes = 1200}),
  };
  std::vector<std::string> printed;
  for (const auto& e : events) {
    const auto line = tosk_view::format::format_event(e);
    ASSERT_TRUE(line);
    for (const auto& l : lines_of(line->text)) printed.push_back(l);
  }
  tosk_protocol::InboxMessage waited;
  waited.seq = 12;
  waited.convo = "@bob";
  waited.from = "bob";
  waited.text = "hey, are you around?";
  printed.push_back(tosk_cli::net::wait_line(waited));

  const auto shown = block_lines(guide(), "## Recognising event lines");
  EXPECT_EQ(shown, printed);
}

}  // namespace
}  // namespace tosk_test::agent_guide
