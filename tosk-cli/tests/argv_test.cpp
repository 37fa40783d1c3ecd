// The output-format pre-scan and the shorthand check over raw arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tosk_cli/argv.h"
#include "tosk_cli/sigil.h"

namespace tosk_cli {
namespace {

using ctx::Format;

// Puts "tosk" at element 0, so each case reads like a real argv; the scanners skip that element as
// the program path.
std::vector<std::string> argv_of(std::initializer_list<std::string> words) {
  std::vector<std::string> out{"tosk"};
  out.insert(out.end(), words.begin(), words.end());
  return out;
}

// Both -o and --output take their value as the next word or after '=', and the value's case is
// ignored. An empty or missing value, -ojson and -o=json all leave human. The first -o settles it,
// even when its value is unknown: "-o xml -o json" is human. A "--" does not stop the scan. After
// an @nick DM, a trailing bare -o stays human, while "-o json" still picks json.
TEST(GlobalFormat, FirstSpellingDecides) {
  struct Case {
    std::vector<std::string> args;
    Format want;
  };
  const Case cases[] = {
      {argv_of({}), Format::human},
      {argv_of({"run", "-o", "json"}), Format::json},
      {argv_of({"--output", "JSON", "run"}), Format::json},
      {argv_of({"--output=Binary"}), Format::binary},
      {argv_of({"--output=JSON"}), Format::json},
      {argv_of({"-o", "BINARY"}), Format::binary},
      {argv_of({"--output="}), Format::human},
      {argv_of({"-o"}), Format::human},
      {argv_of({"@bob", "hi", "-o"}), Format::human},
      {argv_of({"-o", "xml", "-o", "json"}), Format::human},
      {argv_of({"--", "-o", "json"}), Format::json},
      {argv_of({"-ojson"}), Format::human},
      {argv_of({"-o=json"}), Format::human},
      {argv_of({"@bob", "hi", "-o", "json"}), Format::json},
      {{"-o", "json"}, Format::human},  // element 0 is the program path
  };
  for (const auto& c : cases) {
    EXPECT_EQ(argv::global_format(c.args), c.want) << testing::PrintToString(c.args);
  }
}

// Only exact names match once ASCII case is folded. A trailing space or an empty token falls back
// to human rather than failing.
TEST(FormatToken, CaseFoldsAsciiOnly) {
  EXPECT_EQ(argv::parse_format_token("jSoN"), Format::json);
  EXPECT_EQ(argv::parse_format_token("BINARY"), Format::binary);
  EXPECT_EQ(argv::parse_format_token("human"), Format::human);
  EXPECT_EQ(argv::parse_format_token("json "), Format::human);
  EXPECT_EQ(argv::parse_format_token(""), Format::human);
}

// Views the key's bytes as chars, so the classified key can be compared with the text that was
// typed.
std::string key_text(const sigil::SignInKey& k) {
  return std::string(reinterpret_cast<const char*>(k.key.data()), k.key.size());
}

TEST(Classify, ShorthandsAndEverythingElse) {
  // Mixes upper- and lowercase digits, so the whole-key case below shows that both cases are
  // accepted after the prefix.
  const std::string hex64 = "0123456789abcdefABCDEF0123456789abcdef0123456789ABCDEF0123456789";
  ASSERT_EQ(hex64.size(), 64u);
  const std::string key = "tosk_" + hex64;
  // Mirrors the four alternatives that classify can return.
  enum class Want { parse, dm, key, not_whole_key };
  struct Case {
    std::vector<std::string> args;
    Want want;
  };
  // A key-shaped word is a shorthand only as the sole argument, and its "tosk_" prefix must be
  // lowercase. A DM needs "@" with at least one more character and at least one word after it.
  const Case cases[] = {
      {argv_of({}), Want::parse},
      {argv_of({key}), Want::key},
      // Alone, what begins as a key but is no whole one: short, long, a character no key has.
      {argv_of({"tosk_" + hex64.substr(1)}), Want::not_whole_key},
      {argv_of({"tosk_abc123"}), Want::not_whole_key},
      {argv_of({key + "0"}), Want::not_whole_key},
      {argv_of({key + " "}), Want::not_whole_key},
      {argv_of({"tosk_" + hex64.substr(0, 30) + "g" + hex64.substr(31)}), Want::not_whole_key},
      {argv_of({"tosk_"}), Want::not_whole_key},
      {argv_of({"TOSK_" + hex64}), Want::parse},
      {argv_of({"tosk"}), Want::parse},
      {argv_of({key, "extra"}), Want::parse},
      {argv_of({"tosk_abc123", "extra"}), Want::parse},
      {argv_of({"@bob", "hello", "world"}), Want::dm},
      {argv_of({"@", "hi"}), Want::parse},
      {argv_of({"@bob"}), Want::parse},
      {argv_of({"", "hi"}), Want::parse},
      {argv_of({"bob", "@hi"}), Want::parse},
  };
  for (const auto& c : cases) {
    const auto got = sigil::classify(c.args);
    // Checks the alternatives in order; whatever is not Parse, Dm or NotWholeKey counts as a key,
    // and the SignInKey checks below pin that down.
    const Want is = std::holds_alternative<sigil::Parse>(got)         ? Want::parse
                    : std::holds_alternative<sigil::Dm>(got)          ? Want::dm
                    : std::holds_alternative<sigil::NotWholeKey>(got) ? Want::not_whole_key
                                                                      : Want::key;
    EXPECT_EQ(is, c.want) << testing::PrintToString(c.args);
  }

  const auto k = sigil::classify(argv_of({key}));
  ASSERT_TRUE(std::holds_alternative<sigil::SignInKey>(k));
  EXPECT_EQ(key_text(std::get<sigil::SignInKey>(k)), key);

  // The nick keeps its trailing space. Every later word, --help and -o json included, is passed
  // through as message text rather than read as an option.
  const auto dm = sigil::classify(argv_of({"@Bob ", "hello", "--help", "-o", "json"}));
  ASSERT_TRUE(std::holds_alternative<sigil::Dm>(dm));
  EXPECT_EQ(std::get<sigil::Dm>(dm).nick, "Bob ");
  EXPECT_EQ(std::get<sigil::Dm>(dm).words, (std::vector<std::string>{"hello", "--help", "-o", "json"}));
}

}  // namespace
}  // namespace tosk_cli
