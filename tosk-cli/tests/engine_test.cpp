// The parser engine's rules, one refused and one accepted case each, on a
// small fixture tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tosk_cli/command/engine.h"

namespace tosk_cli::command {
namespace {

// The descriptions show only in long help: HelpAndVersion checks that short help lists just the
// value names.
constexpr PossibleValue formats[] = {
    {"human", "Line-oriented text"}, {"binary", "Bytes"}, {"json", "One object a line"}};

// `output` is global, so it is accepted at every level and listed in subcommand help. Giving it
// twice at one level is refused. A value given at a deeper level replaces one given above.
constexpr Arg root_args[] = {
    {.id = "output", .long_name = "output", .short_name = 'o', .value_name = "FORMAT", .kind = ArgKind::value_list,
     .values = formats, .help = "Output format", .default_value = "human", .global = true},
};
// `n` has no range, so any u32 up to 4294967295 passes. `limit` is checked against 1..100. `delta`
// is a positional i64, so a negative value must follow "--". Otherwise a word like "-5" is read as
// an option and refused.
constexpr Arg count_args[] = {
    {.id = "n", .long_name = "n", .value_name = "N", .kind = ArgKind::u32},
    {.id = "limit", .long_name = "limit", .value_name = "LIMIT", .kind = ArgKind::u32, .min = 1, .max = 100},
    {.id = "flag", .long_name = "flag", .kind = ArgKind::flag},
    {.id = "delta", .value_name = "DELTA", .kind = ArgKind::i64},
};
// Once TEXT starts, every later word, whether it begins with a dash or is "--", is kept verbatim
// in `text`. A "--" that comes just before TEXT starts is dropped, as the AcceptedCases show.
constexpr Arg say_args[] = {
    {.id = "to", .value_name = "TO", .required = true},
    {.id = "text", .value_name = "TEXT", .repeated = true, .rest_of_line = true},
};
// With args_exclude_subcommand, any option given at the group level, even the global -o, refuses
// the `leaf` subcommand. -o given after `leaf` belongs to the leaf level and is accepted.
constexpr Arg group_args[] = {{.id = "all", .long_name = "all", .kind = ArgKind::flag}};
constexpr Arg leaf_args[] = {{.id = "id", .value_name = "ID", .required = true}};
constexpr Arg board_args[] = {{.id = "board", .value_name = "BOARD"}};
constexpr Arg names_args[] = {{.id = "names", .value_name = "NAMES", .repeated = true}};
constexpr Command group_subs[] = {{.name = "leaf", .args = leaf_args}};
// `board` has an optional positional ahead of its subcommands. A word equal to a subcommand name
// is taken as that subcommand, so in "board post hi" BOARD stays empty.
constexpr Command board_subs[] = {{.name = "post", .args = say_args}, {.name = "list"}};
// A visible alias is shown in help as "[alias: tally]". A hidden alias such as "speak" still
// parses but is never listed.
constexpr std::string_view count_aliases[] = {"tally"};
constexpr std::string_view say_hidden[] = {"speak"};
constexpr Command root_subs[] = {
    {.name = "count", .visible_aliases = count_aliases, .short_help = "Count things", .args = count_args},
    {.name = "say",
     .hidden_aliases = say_hidden,
     .short_help = "Say something",
     .long_help = "Say something.\n\nThe second paragraph.",
     .args = say_args},
    {.name = "group", .args = group_args, .subcommands = group_subs, .args_exclude_subcommand = true},
    {.name = "board", .args = board_args, .subcommands = board_subs},
    {.name = "names", .args = names_args},
    {.name = "secret", .hidden = true},
};
// The version line is built from this `name` ("fx 1.0"), not from the binary name. -V is defined
// only at the root, so "count -V" is refused.
constexpr Command root{.name = "fx", .short_help = "A fixture", .args = root_args, .subcommands = root_subs,
                       .version = "1.0"};

// Puts `bin` in front as argv[0]. Its basename becomes the program name in usage lines, as the
// "/usr/local/bin/tt" help case shows.
std::expected<Matches, ParseExit> run(std::initializer_list<const char*> words, const char* bin = "/bin/fx") {
  std::vector<std::string> args{bin};
  for (const char* w : words) args.emplace_back(w);
  return parse(root, args);
}

// Gives the whole exit, with code, stdout and stderr, so a failed expectation shows what the
// parser really printed.
std::string describe(const std::expected<Matches, ParseExit>& r) {
  return r ? "parsed" : "exit " + std::to_string(r.error().code) + "\nout:\n" + r.error().out + "err:\n" + r.error().err;
}

// Every refusal exits with code 2, writes nothing to stdout, and writes stderr as an "error: "
// line, a usage block and the help hint. Names match exactly: no case folding ("Count") and no
// prefix matching ("cou", "--fla").
TEST(Engine, RefusedCases) {
  struct Case {
    std::initializer_list<const char*> words;
    std::string err_has;
  };
  // In the last four cases a word starting with "tosk_" in any case is cut to "tosk_…" in
  // messages, lowercased as well ("TOSK_0123"). "--tosk_key" is echoed whole because it begins
  // with dashes.
  const Case cases[] = {
      {{"Count"}, "unrecognized subcommand 'Count'"},
      {{"cou"}, "unrecognized subcommand 'cou'"},
      {{"count", "--n", "4294967296"}, "invalid value '4294967296' for '--n <N>'"},
      {{"count", "--n", "-1"}, "a value is required for '--n <N>'"},
      {{"count", "--limit", "0"}, "from 1 to 100"},
      {{"count", "-5"}, "unexpected argument '-5' found"},
      {{"count", "--", "-9223372036854775809"}, "invalid value '-9223372036854775809' for '[DELTA]'"},
      {{"count", "--flag=x"}, "unexpected value 'x' for '--flag' found"},
      {{"count", "--fla"}, "unexpected argument '--fla' found"},
      {{"count", "--flag", "--flag"}, "the argument '--flag' cannot be used multiple times"},
      {{"-o", "json", "-o", "human", "count"}, "the argument '--output <FORMAT>' cannot be used multiple times"},
      {{"count", "-o", "json", "--output=human"}, "cannot be used multiple times"},
      {{"-o", "JSON"}, "invalid value 'JSON' for '--output <FORMAT>'\n  [possible values: human, binary, json]\n"},
      {{"-o"}, "a value is required for '--output <FORMAT>' but none was supplied"},
      {{"say", "-x", "bob"}, "unexpected argument '-x' found"},
      {{"say"}, "the following required arguments were not provided:\n  <TO>\n"},
      {{"group", "--all", "leaf", "1"}, "the subcommand 'leaf' cannot be used with '--all'"},
      {{"group", "-o", "json", "leaf", "1"}, "the subcommand 'leaf' cannot be used with '--output <FORMAT>'"},
      {{"group", "leaf"}, "<ID>"},
      {{"count", "1", "2"}, "unexpected argument '2' found"},
      {{"count", "-V"}, "unexpected argument '-V' found"},
      {{"help", "nope"}, "unrecognized subcommand 'nope'"},
      {{"tosk_0123abcd"}, "unrecognized subcommand 'tosk_\u2026'"},
      {{"count", "TOSK_0123", "x"}, "invalid value 'tosk_\u2026' for '[DELTA]'"},
      {{"-o", "Tosk_key"}, "invalid value 'tosk_\u2026'"},
      {{"count", "--tosk_key"}, "unexpected argument '--tosk_key' found"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.words);
    ASSERT_FALSE(r) << testing::PrintToString(std::vector<std::string>(c.words.begin(), c.words.end()));
    EXPECT_EQ(r.error().code, 2);
    EXPECT_EQ(r.error().out, "");
    EXPECT_NE(r.error().err.find(c.err_has), std::string::npos) << describe(r) << "want: " << c.err_has;
    EXPECT_TRUE(r.error().err.starts_with("error: ")) << describe(r);
    EXPECT_NE(r.error().err.find("\nUsage: fx"), std::string::npos) << describe(r);
    EXPECT_TRUE(r.error().err.ends_with("For more information, try '--help'.\n")) << describe(r);
  }
}

// shown_word cuts only at a leading "tosk_" with its underscore. "tosk" alone and "xtosk_1" pass
// through unchanged, and the full key is never written to stderr.
TEST(Engine, KeyShapedWordsNeverEchoed) {
  const auto r = run({"count", "tosk_0123456789abcdef"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().err.find("0123456789abcdef"), std::string::npos) << r.error().err;
  EXPECT_EQ(shown_word("tosk"), "tosk");
  EXPECT_EQ(shown_word("tosk_"), "tosk_\u2026");
  EXPECT_EQ(shown_word("xtosk_1"), "xtosk_1");
}

// A flag that is given reads back as one empty word. An absent argument reads as either null or an
// empty list, and both count as not given.
TEST(Engine, AcceptedCases) {
  struct Case {
    std::initializer_list<const char*> words;
    std::string sub;  // "" for none
    std::string id;
    std::vector<std::string> want;  // empty: `id` not given
    std::string output = "";         // expected global value, "" for none
  };
  const Case cases[] = {
      {{"count"}, "count", "n", {}},
      {{"tally"}, "count", "n", {}},
      {{"speak", "bob"}, "say", "to", {"bob"}},
      {{"count", "--n", "4294967295"}, "count", "n", {"4294967295"}},
      {{"count", "--n=0"}, "count", "n", {"0"}},
      {{"count", "--limit", "100"}, "count", "limit", {"100"}},
      {{"count", "--", "-9223372036854775808"}, "count", "delta", {"-9223372036854775808"}},
      {{"count", "9223372036854775807"}, "count", "delta", {"9223372036854775807"}},
      {{"count", "--flag"}, "count", "flag", {""}},
      {{"-o", "json", "count", "-o", "human"}, "count", "n", {}, "human"},
      {{"--output=json", "count"}, "count", "n", {}, "json"},
      {{"-ojson", "count"}, "count", "n", {}, "json"},
      {{"-o=binary", "count"}, "count", "n", {}, "binary"},
      {{"say", "bob", "-ojson"}, "say", "text", {"-ojson"}},
      {{"say", "-ojson", "bob", "hi"}, "say", "text", {"hi"}, "json"},
      {{"say", "bob", "-o", "json", "hi"}, "say", "text", {"hi"}, "json"},
      {{"say", "bob", "hi", "-o", "json"}, "say", "text", {"hi", "-o", "json"}},
      {{"say", "bob", "-x", "--", "-h"}, "say", "text", {"-x", "--", "-h"}},
      {{"say", "bob", "--verbose", "hi"}, "say", "text", {"--verbose", "hi"}},
      {{"say", "bob", "--", "--verbose", "hi"}, "say", "text", {"--verbose", "hi"}},
      {{"say", "bob", "-5"}, "say", "text", {"-5"}},
      {{"say", "bob", "-"}, "say", "text", {"-"}},
      {{"say", "bob"}, "say", "text", {}},
      {{"group"}, "group", "all", {}},
      {{"group", "--all"}, "group", "all", {""}},
      {{"group", "leaf", "1", "-o", "json"}, "group", "all", {}, "json"},
      {{"board", "post", "hi"}, "board", "board", {}},
      {{"board", "list"}, "board", "board", {}},
      {{"board", "12", "post", "bob", "hi"}, "board", "board", {"12"}},
      {{"names", "a", "-o", "json", "b"}, "names", "names", {"a", "b"}, "json"},
      {{}, "", "output", {}},
      {{"-o", "json"}, "", "output", {"json"}, "json"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.words);
    const auto args = testing::PrintToString(std::vector<std::string>(c.words.begin(), c.words.end()));
    ASSERT_TRUE(r) << args << describe(r);
    // Only the first subcommand level is inspected here. Deeper nesting is covered by
    // SubcommandsBelowAPositional.
    const Matches* level = &*r;
    if (!c.sub.empty()) {
      ASSERT_TRUE(r->sub) << args;
      EXPECT_EQ(r->sub->name, c.sub) << args;
      level = r->sub.get();
    } else {
      EXPECT_FALSE(r->sub) << args;
    }
    const auto* words = level->words_of(c.id);
    if (c.want.empty()) {
      EXPECT_TRUE(words == nullptr || words->empty()) << args;
    } else {
      ASSERT_NE(words, nullptr) << args;
      EXPECT_EQ(*words, c.want) << args;
    }
    // Read from the root Matches even when -o was given at a subcommand level. The case with no
    // words expects "", so a default that was never given ("human") is not reported.
    const auto out = r->global_value_of("output");
    EXPECT_EQ(out.value_or(""), c.output) << args;
  }
}

// The second subcommand sits below a positional that was filled. `text` collects every word after
// TO in order.
TEST(Engine, SubcommandsBelowAPositional) {
  const auto r = run({"board", "12", "post", "bob", "hi", "there"});
  ASSERT_TRUE(r) << describe(r);
  ASSERT_TRUE(r->sub && r->sub->sub);
  EXPECT_EQ(r->sub->sub->name, "post");
  EXPECT_EQ(*r->sub->sub->words_of("text"), (std::vector<std::string>{"hi", "there"}));
}

// Help and version come back as a ParseExit with code 0 and the text on stdout. Short help uses
// short_help and lists possible values inline. Long help adds long_help's later paragraphs and one
// aligned line per value description.
TEST(Engine, HelpAndVersion) {
  const auto short_help = run({"say", "-h"});
  ASSERT_FALSE(short_help);
  EXPECT_EQ(short_help.error().code, 0);
  EXPECT_EQ(short_help.error().err, "");
  const std::string& s = short_help.error().out;
  EXPECT_TRUE(s.starts_with("Say something\n\nUsage: fx say [OPTIONS] <TO> [TEXT]...\n")) << s;
  EXPECT_EQ(s.find("second paragraph"), std::string::npos) << s;
  EXPECT_NE(s.find("[possible values: human, binary, json]"), std::string::npos) << s;
  EXPECT_EQ(s.find("Line-oriented text"), std::string::npos) << s;

  const auto long_help = run({"say", "--help"});
  ASSERT_FALSE(long_help);
  EXPECT_EQ(long_help.error().code, 0);
  const std::string& l = long_help.error().out;
  EXPECT_TRUE(l.starts_with("Say something.\n\nThe second paragraph.\n\nUsage: fx say")) << l;
  EXPECT_NE(l.find("- human:  Line-oriented text\n"), std::string::npos) << l;
  EXPECT_NE(l.find("- json:   One object a line\n"), std::string::npos) << l;

  // Known letters in text position are options; the first is help.
  const auto cluster = run({"say", "bob", "-ho"});
  ASSERT_FALSE(cluster);
  EXPECT_EQ(cluster.error().code, 0);
  EXPECT_TRUE(cluster.error().out.starts_with("Say something\n")) << cluster.error().out;

  // The usage line takes its name from the basename of argv[0]. Hidden subcommands and hidden
  // aliases are left out, and the root's version option is listed.
  const auto top = run({"--help"}, "/usr/local/bin/tt");
  ASSERT_FALSE(top);
  const std::string& t = top.error().out;
  EXPECT_NE(t.find("Usage: tt [OPTIONS] [COMMAND]\n"), std::string::npos) << t;
  EXPECT_NE(t.find("  count  Count things [alias: tally]\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("secret"), std::string::npos) << t;
  EXPECT_EQ(t.find("speak"), std::string::npos) << t;
  EXPECT_NE(t.find("-V, --version"), std::string::npos) << t;

  // "help group" prints the same help as the group itself. The two usage lines follow from
  // args_exclude_subcommand: options and a subcommand cannot be combined.
  const auto group = run({"help", "group"});
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().code, 0);
  EXPECT_NE(group.error().out.find("Usage: fx group [OPTIONS]\n       fx group <COMMAND>\n"), std::string::npos)
      << group.error().out;

  // Version printing always uses the root name, never the "tt" binary name. A global option given
  // before -V does not stop it.
  for (auto words : {std::initializer_list<const char*>{"-V"}, {"--version"}, {"-o", "json", "-V"}}) {
    const auto v = run(words, "/x/tt");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code, 0);
    EXPECT_EQ(v.error().out, "fx 1.0\n");
  }
  // A flag-like option given an inline value is a usage error with code 2, not a version request.
  const auto bad = run({"--version=1"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, 2);
}

// Takes the last path segment of argv[0] and ignores a trailing slash. It falls back to the root
// name when argv is empty, the segment is empty ("" or "/"), or the name holds the byte \xff.
TEST(Engine, ProgramName) {
  EXPECT_EQ(program_name(root, std::vector<std::string>{"/usr/bin/tt"}), "tt");
  EXPECT_EQ(program_name(root, std::vector<std::string>{"tt"}), "tt");
  EXPECT_EQ(program_name(root, std::vector<std::string>{""}), "fx");
  EXPECT_EQ(program_name(root, std::vector<std::string>{}), "fx");
  EXPECT_EQ(program_name(root, std::vector<std::string>{"/"}), "fx");
  EXPECT_EQ(program_name(root, std::vector<std::string>{"/bin/t\xfft"}), "fx");
  EXPECT_EQ(program_name(root, std::vector<std::string>{"/bin/tt/"}), "tt");
}

}  // namespace
}  // namespace tosk_cli::command
