// The entry's own reading of the arguments and of TOSK_LOG.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tosk_client/argv.h"

namespace tosk_client {
namespace {

using tosk_protocol::log::Level;

// Element 0 is always "tosk", standing for the program path that the parsers skip; the last case
// of the format test leaves it out on purpose.
std::vector<std::string> argv_of(std::initializer_list<const char*> words) {
  std::vector<std::string> out{"tosk"};
  for (const char* w : words) out.emplace_back(w);
  return out;
}

TEST(GlobalFormat, FirstSpellingDecides) {
  struct Case {
    std::vector<std::string> args;
    OutputFormat want;
  };
  // The first spelling decides even when it is unusable: "-o xml -o json" gives human, not json.
  // "-ojson" and "-o=json" are not spellings at all, "--" does not end the scan, and "--output="
  // or a trailing "-o" with no value both fall back to human.
  const Case cases[] = {
      {argv_of({}), OutputFormat::human},
      {argv_of({"run", "-o", "json"}), OutputFormat::json},
      {argv_of({"--output", "JSON", "run"}), OutputFormat::json},
      {argv_of({"--output=Binary"}), OutputFormat::binary},
      {argv_of({"--output="}), OutputFormat::human},
      {argv_of({"-o"}), OutputFormat::human},
      {argv_of({"-o", "xml", "-o", "json"}), OutputFormat::human},
      {argv_of({"--", "-o", "json"}), OutputFormat::json},
      {argv_of({"-ojson"}), OutputFormat::human},
      {argv_of({"-o=json"}), OutputFormat::human},
      {argv_of({"@bob", "hi", "-o", "json"}), OutputFormat::json},
      {{"-o", "json"}, OutputFormat::human},  // element 0 is the program path
  };
  for (const auto& c : cases) {
    EXPECT_EQ(global_format(c.args), c.want) << testing::PrintToString(c.args);
  }
}

TEST(FormatToken, CaseFoldsAsciiOnly) {
  // Folding is ASCII case only: "jSoN" matches, but "json " with a trailing space does not, and
  // neither does "", so both give human.
  EXPECT_EQ(parse_format_token("jSoN"), OutputFormat::json);
  EXPECT_EQ(parse_format_token("BINARY"), OutputFormat::binary);
  EXPECT_EQ(parse_format_token("human"), OutputFormat::human);
  EXPECT_EQ(parse_format_token("json "), OutputFormat::human);
  EXPECT_EQ(parse_format_token(""), OutputFormat::human);
}

TEST(LogLevel, WholeValueMustNameOneLevel) {
  struct Case {
    std::optional<std::string_view> value;
    Level want;
  };
  // Traced through log_level_from_text: "03" is all digits, so the leading zero is skipped and "3"
  // picks by_number[2], which is info. "0" leaves no digits and gives warn. "+info" is not a
  // number after its '+' is dropped, so the '+' sends it to warn. "-3" goes to parse_level and
  // comes back warn.
  const Case cases[] = {
      {std::nullopt, Level::warn}, {"4", Level::debug},       {"+4", Level::debug},
      {"1", Level::error},         {"5", Level::trace},       {"0", Level::warn},
      {"6", Level::warn},          {"++4", Level::warn},      {"+", Level::warn},
      {"INFO", Level::info},       {"Trace", Level::trace},   {" info", Level::warn},
      {"info ", Level::warn},      {"info,tosk=debug", Level::warn},
      {"tosk=debug", Level::warn}, {"", Level::warn},         {"+info", Level::warn},
      {"03", Level::info},         {"-3", Level::warn},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_level_from_text(c.value), c.want) << (c.value ? *c.value : "<unset>");
  }
}

TEST(ParseInvocation, RunAndItsAliasAndTheFlags) {
  struct Case {
    std::vector<std::string> args;
    Verb verb;
    OutputFormat format;
  };
  // "daemon" is an alias of run; a bare invocation, "help" and "run --help" all give Verb::help.
  const Case cases[] = {
      {argv_of({"run"}), Verb::run, OutputFormat::human},
      {argv_of({"daemon"}), Verb::run, OutputFormat::human},
      {argv_of({"-o", "json", "run"}), Verb::run, OutputFormat::json},
      {argv_of({"run", "--output=binary"}), Verb::run, OutputFormat::binary},
      {argv_of({"--version"}), Verb::version, OutputFormat::human},
      {argv_of({"-V"}), Verb::version, OutputFormat::human},
      {argv_of({"run", "--help"}), Verb::help, OutputFormat::human},
      {argv_of({"help"}), Verb::help, OutputFormat::human},
      {argv_of({}), Verb::help, OutputFormat::human},
  };
  for (const auto& c : cases) {
    auto got = parse_invocation(c.args);
    // A failing case stops the loop and prints parse_invocation's error text.
    ASSERT_TRUE(got) << testing::PrintToString(c.args) << ": " << got.error();
    EXPECT_EQ(got->verb, c.verb) << testing::PrintToString(c.args);
    EXPECT_EQ(got->format, c.format) << testing::PrintToString(c.args);
  }
}

TEST(ParseInvocation, UsageErrors) {
  // Each must be refused: an unknown verb, a word after run, "-o" with no value, "-o" given twice
  // even with the same value, and a bare "@bob".
  const std::vector<std::string> bad[] = {
      argv_of({"frobnicate"}),  argv_of({"run", "extra"}),       argv_of({"-o"}),
      argv_of({"-o", "JSON"}),  argv_of({"-o", "json", "-o", "json", "run"}),
      argv_of({"@bob"}),
  };
  for (const auto& args : bad) EXPECT_FALSE(parse_invocation(args)) << testing::PrintToString(args);
}

}  // namespace
}  // namespace tosk_client
