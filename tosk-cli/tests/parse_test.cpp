// The grammar's top level and the message guards through parse_from_argv.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tosk_cli/command/parse.h"

namespace tosk_cli::command {
namespace {

using namespace grammar;

// Prepends a program path so the vector has the shape of a real argv. The parser receives the
// whole vector, including this first element.
std::vector<std::string> argv_of(std::initializer_list<std::string> words) {
  std::vector<std::string> out{"/usr/bin/tosk"};
  out.insert(out.end(), words.begin(), words.end());
  return out;
}

// Renders a parse result for failure messages: either "parsed", or the exit code followed by the
// captured stdout and stderr text.
std::string describe(const std::expected<Cli, ParseExit>& r) {
  return r ? "parsed" : "exit " + std::to_string(r.error().code) + "\nout:\n" + r.error().out + "err:\n" + r.error().err;
}

// A table of accepted command lines. Each expected verb is checked by its index in the Commands
// variant, and the output format stays human when no -o is given.
TEST(TopLevel, VerbsAliasesAndFormats) {
  struct Case {
    std::vector<std::string> args;
    // nullopt means no verb at all, which still parses successfully with an empty command.
    std::optional<std::size_t> verb;  // variant index
    ctx::Format output = ctx::Format::human;
  };
  // Aliases share an index: run and daemon both give 1, and upgrade and update both give 40. -o is
  // accepted before or after the verb, and one -o on each side is allowed, with the one after the
  // verb winning.
  const Case cases[] = {
      {argv_of({}), std::nullopt},
      {argv_of({"-o", "json"}), std::nullopt, ctx::Format::json},
      {argv_of({"run"}), 1},
      {argv_of({"daemon"}), 1},
      {argv_of({"upgrade"}), 40},
      {argv_of({"update"}), 40},
      {argv_of({"sync-agents"}), 35},
      {argv_of({"bbs"}), 8},
      {argv_of({"status"}), 32},
      {argv_of({"-o", "json", "status"}), 32, ctx::Format::json},
      {argv_of({"status", "-o", "json"}), 32, ctx::Format::json},
      {argv_of({"status", "--output=binary"}), 32, ctx::Format::binary},
      {argv_of({"-o", "json", "status", "-o", "human"}), 32, ctx::Format::human},
      {argv_of({"completions", "zsh"}), 41},
  };
  for (const auto& c : cases) {
    const auto r = parse_from_argv(c.args);
    ASSERT_TRUE(r) << testing::PrintToString(c.args) << describe(r);
    EXPECT_EQ(r->output, c.output) << testing::PrintToString(c.args);
    ASSERT_EQ(r->command.has_value(), c.verb.has_value()) << testing::PrintToString(c.args);
    if (c.verb) {
      EXPECT_EQ(r->command->index(), *c.verb) << testing::PrintToString(c.args);
    }
  }
  // Checks the parsed shell value itself, since index 41 only shows that the completions verb was
  // chosen.
  const auto sh = parse_from_argv(argv_of({"completions", "fish"}));
  ASSERT_TRUE(sh);
  EXPECT_EQ(std::get<Completions>(*sh->command).shell, completions::Shell::fish);
}

// Every usage error exits with code 2, writes nothing to stdout, and names the offending input in
// stderr.
TEST(TopLevel, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err_has;
  };
  // Verbs and option values must match exactly, so "JSON", "Status" and "Zsh" fail, and a prefix
  // such as "stat" is not completed. Bytes that are not UTF-8 are refused even as a message word.
  const Case cases[] = {
      {argv_of({"-o", "JSON", "status"}), "[possible values: human, binary, json]"},
      {argv_of({"-o", "json", "frobnicate"}), "unrecognized subcommand 'frobnicate'"},
      {argv_of({"Status"}), "'Status'"},
      {argv_of({"stat"}), "'stat'"},
      {argv_of({"-o", "json", "-o", "human", "status"}), "cannot be used multiple times"},
      {argv_of({"bbs", "--version"}), "unexpected argument '--version'"},
      {argv_of({"\xff"}), "invalid UTF-8"},
      {argv_of({"@bob", "\xff"}), "invalid UTF-8"},
      {argv_of({"completions", "Zsh"}), "[possible values: bash, elvish, fish, powershell, zsh]"},
      {argv_of({"completions"}), "<SHELL>"},
      {argv_of({"dm"}), "<NICK>"},
      {argv_of({"dm", "-x", "bob"}), "unexpected argument '-x'"},
      {argv_of({"run", "extra"}), "unexpected argument 'extra'"},
      {argv_of({"@bob"}), "'@bob'"},
      {argv_of({"tosk_" + std::string(64, 'a'), "extra"}), "'tosk_\u2026'"},
  };
  for (const auto& c : cases) {
    const auto r = parse_from_argv(c.args);
    ASSERT_FALSE(r) << testing::PrintToString(c.args);
    EXPECT_EQ(r.error().code, 2) << describe(r);
    EXPECT_EQ(r.error().out, "") << describe(r);
    EXPECT_NE(r.error().err.find(c.err_has), std::string::npos) << describe(r);
    // An over-long word is echoed only as a truncated prefix with an ellipsis, so the run of 64
    // 'a' characters never appears in stderr.
    EXPECT_EQ(r.error().err.find(std::string(64, 'a')), std::string::npos) << describe(r);
  }
}

// Help and version come back as parse failures with exit code 0. Their text goes to stdout and
// stderr stays empty.
TEST(TopLevel, HelpAndVersion) {
  for (const std::string flag : {"--version", "-V"}) {
    // The version text does not follow argv[0], while the help page's usage line takes its
    // basename "tt".
    const auto r = parse_from_argv(std::vector<std::string>{"/tmp/x/tt", flag});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 0);
    EXPECT_EQ(r.error().out, "tosk 0.42.28\n");
    EXPECT_EQ(r.error().err, "");
  }
  const auto help = parse_from_argv(std::vector<std::string>{"/tmp/x/tt", "--help"});
  ASSERT_FALSE(help);
  EXPECT_EQ(help.error().code, 0);
  const std::string& page = help.error().out;
  EXPECT_TRUE(page.starts_with("Encrypted P2P chat / BBS \u2014 daemon + CLI\n\nUsage: tt [OPTIONS] [COMMAND]\n"))
      << page;
  // The visible verbs in table order, one line each.
  const auto section = page.substr(page.find("Commands:\n"));
  std::vector<std::string> listed;
  // Starts just past the header's newline. compare(at, 2, "  ") == 0 is the indent test, and end -
  // at - 2 drops the indent from the line length.
  for (std::size_t at = section.find('\n') + 1; at < section.size() && section.compare(at, 2, "  ") == 0;) {
    const auto end = section.find('\n', at);
    const auto line = section.substr(at + 2, end - at - 2);
    listed.push_back(line.substr(0, line.find(' ')));
    // The row that mentions upgrade must be listed under the name update, so the alias appears in
    // update's row rather than as a row of its own.
    if (line.find("upgrade") != std::string::npos) {
      EXPECT_EQ(listed.back(), "update") << line;
    }
    at = end + 1;
  }
  std::vector<std::string> want;
  // The expected list comes from the root command's own subcommand table with hidden entries
  // skipped, so the page must keep table order. help is appended last.
  for (const auto& v : root_command().subcommands) {
    if (!v.hidden) want.push_back(std::string(v.name));
  }
  want.push_back("help");
  EXPECT_EQ(listed, want);
  EXPECT_EQ(want.size(), 42u);  // 41 visible verbs and help
  // sync-agents is hidden from the page, yet it is still a verb name according to the next test.
  EXPECT_EQ(page.find("sync-agents"), std::string::npos);
  EXPECT_NE(page.find("Output format (`human` or `json`)"), std::string::npos);

  const auto room = parse_from_argv(argv_of({"help", "room"}));
  ASSERT_FALSE(room);
  EXPECT_EQ(room.error().code, 0);
  EXPECT_NE(room.error().out.find("Usage: tosk room"), std::string::npos) << room.error().out;
}

// Value lookups match exact case and refuse near misses such as "mentions". The value tables keep
// their order, which is checked by joining the names with trailing commas.
TEST(ValueLists, ExactNamesInOrder) {
  EXPECT_EQ(format_from("binary"), ctx::Format::binary);
  EXPECT_EQ(format_from("Binary"), std::nullopt);
  EXPECT_EQ(wait_only_from("me"), WaitOnly::Me);
  EXPECT_EQ(wait_only_from("board"), WaitOnly::Board);
  EXPECT_EQ(event_only_from("system"), EventOnly::System);
  EXPECT_EQ(event_only_from("mentions"), std::nullopt);
  EXPECT_EQ(shell_from("powershell"), completions::Shell::powershell);
  std::string names;
  for (const auto& v : event_only_values) names += std::string(v.name) + ",";
  EXPECT_EQ(names, "peer,dm,room,bbs,system,mention,");
  EXPECT_EQ(format_values[2].help, "Newline-delimited JSON (one WireEvent per line)");
  EXPECT_EQ(wait_only_values[3].help, "Cohort-board activity only (#639) \u2014 boards you're a member of");
  EXPECT_TRUE(is_verb_name("sync-agents"));
  // daemon and upgrade are aliases rather than verb names, and index 40's canonical name is
  // update.
  EXPECT_FALSE(is_verb_name("daemon"));
  EXPECT_FALSE(is_verb_name("upgrade"));
  EXPECT_EQ(verb_name(Commands{std::in_place_index<40>}), "update");
}

// Guards inspect the message words of a verb such as dm. A word that looks like a long flag, or an
// -o/--output with a valid format inside the message, is refused with code 2 and a message without
// usage text.
TEST(MessageGuards, WhatTheyRefuse) {
  struct Case {
    std::vector<std::string> args;
    bool refused;
  };
  // Accepted cases include a single dash, three dashes, "--_x", an -o whose value is invalid or
  // missing, and the --output=json form. A `--` directly after the nick turns the guard off for
  // the rest of the words.
  const Case cases[] = {
      {argv_of({"dm", "bob", "--verbose", "hi"}), true},
      {argv_of({"dm", "bob", "--1"}), true},
      {argv_of({"dm", "bob", "--\u00e9"}), true},
      {argv_of({"dm", "bob", "--\u0416x"}), true},
      {argv_of({"dm", "bob", "hi", "-o", "json"}), true},
      {argv_of({"dm", "bob", "hi", "--output", "binary"}), true},
      {argv_of({"dm", "bob", "hi", "-o", "human"}), true},
      {argv_of({"dm", "bob", "--", "hi", "-o", "json"}), true},
      // Only the first `--` counts, and it must stand right before the words.
      {argv_of({"dm", "--", "bob", "--verbose", "hi"}), true},
      {argv_of({"dm", "bob", "--", "--verbose", "hi"}), false},
      {argv_of({"dm", "bob", "-x"}), false},
      {argv_of({"dm", "bob", "---x"}), false},
      {argv_of({"dm", "bob", "--_x"}), false},
      {argv_of({"dm", "bob", "--", "--"}), false},
      {argv_of({"dm", "bob", "--", "--", "--x"}), false},
      {argv_of({"dm", "bob", "hi", "-o", "JSON"}), false},
      {argv_of({"dm", "bob", "hi", "--output=json"}), false},
      {argv_of({"dm", "bob", "hi", "-o", "xml"}), false},
      {argv_of({"dm", "bob", "hi", "-o"}), false},
      {argv_of({"dm", "bob", "--", "-o"}), false},
      {argv_of({"dm", "bob"}), false},
      {argv_of({"-o", "json", "dm", "bob", "hi"}), false},
  };
  // Refusals must leave stdout empty and keep "Usage:" out of stderr, while accepted cases only
  // need to parse.
  for (const auto& c : cases) {
    const auto r = parse_from_argv(c.args);
    if (c.refused) {
      ASSERT_FALSE(r) << testing::PrintToString(c.args);
      EXPECT_EQ(r.error().code, 2);
      EXPECT_EQ(r.error().out, "");
      EXPECT_EQ(r.error().err.find("Usage:"), std::string::npos) << r.error().err;
    } else {
      EXPECT_TRUE(r) << testing::PrintToString(c.args) << describe(r);
    }
  }
  // `--` words the user escaped stay words; the `--` before them does not.
  const auto escaped = parse_from_argv(argv_of({"dm", "bob", "--", "--verbose", "hi"}));
  ASSERT_TRUE(escaped);
  EXPECT_EQ(std::get<Dm>(*escaped->command).text, (std::vector<std::string>{"--verbose", "hi"}));
  EXPECT_EQ(std::get<Dm>(*escaped->command).nick, "bob");
  // A format given before the verb sets the output and leaves the message words untouched.
  const auto json = parse_from_argv(argv_of({"-o", "json", "dm", "bob", "hi"}));
  ASSERT_TRUE(json);
  EXPECT_EQ(json->output, ctx::Format::json);
  EXPECT_EQ(std::get<Dm>(*json->command).text, (std::vector<std::string>{"hi"}));
}

// Both refusal texts are pinned byte for byte. The first echoes the text that would be posted and
// suggests --file or `--`; the second tells the user to put the flag before the command.
TEST(MessageGuards, MessagesByteForByte) {
  const auto leading = parse_from_argv(argv_of({"dm", "bob", "--verbose", "hi"}));
  ASSERT_FALSE(leading);
  EXPECT_EQ(leading.error().err,
            "error: `--verbose` is not a flag this command knows, and the message takes\n"
            "everything after it \u2014 so this would post the literal text:\n"
            "  --verbose hi\n"
            "\n"
            "If you meant to send a file's contents, use `--file <path>` (`-` for\n"
            "stdin). If the message really does start with `--verbose`, put `--` first:\n"
            "  tosk \u2026 -- --verbose hi\n");
  const auto trailing = parse_from_argv(argv_of({"dm", "bob", "hi", "-o", "json"}));
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().err,
            "error: `-o` landed inside the message, so this would send:\n"
            "  hi -o json\n"
            "\n"
            "The message takes everything after it, dashes included, which is what\n"
            "lets an unquoted message contain a -word. Put the flag first:\n"
            "  tosk -o <format> <command> \u2026\n");
}

}  // namespace
}  // namespace tosk_cli::command
