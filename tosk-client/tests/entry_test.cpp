// The executable's classify-and-parse step as a real process: help,
// version, usage errors, guard refusals, and the verbs not yet served.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon_process.h"
#include "spawned_daemons.h"

namespace tosk_test {
namespace {

// The bare executable and a symlink named "tt" must print the same version line on stdout, with
// empty stderr, for both the long and the short flag. So the version text does not follow the name
// the program was run by.
TEST(EntryParse, VersionThroughAnyName) {
  World w;
  const auto link = w.root() / "tt";
  fs::create_symlink(exe, link);
  for (const std::string& program : {exe, link.string()}) {
    for (const std::string flag : {"--version", "-V"}) {
      const auto r = run_tosk(w.env(), {flag}, program);
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(r.out, "tosk 0.42.28\n") << program;
      EXPECT_EQ(r.err, "");
    }
  }
  // Help, unlike the version, does follow the invoked name: run through the link, its usage line
  // reads "tt".
  const auto help = run_tosk(w.env(), {"--help"}, link.string());
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Usage: tt [OPTIONS] [COMMAND]\n"), std::string::npos) << help.out;
}

TEST(EntryParse, UsageErrorsExitTwoWithNothingOnStdout) {
  World w;
  struct Case {
    std::vector<std::string> words;
    std::string err_has;
  };
  // Each case pairs the words with a fragment that stderr must hold. A format value in the wrong
  // case lists the accepted ones, and an unknown or near-miss verb is quoted as typed. A repeated
  // -o is refused, and a byte that is not valid UTF-8 is caught before or after a verb. The last
  // case is a 69-character "tosk_" word plus an extra word, and it is quoted only as "tosk_" and
  // an ellipsis.
  const Case cases[] = {
      {{"bbs", "--version"}, "--version"},
      {{"-o", "JSON", "status"}, "[possible values: human, binary, json]"},
      {{"-o", "json", "frobnicate"}, "'frobnicate'"},
      {{"Status"}, "'Status'"},
      {{"stat"}, "'stat'"},
      {{"-o", "json", "-o", "human", "status"}, "cannot be used multiple times"},
      {{"\xff"}, "invalid UTF-8"},
      {{"@bob", "\xff"}, "invalid UTF-8"},
      {{"-o", "json", "\xfe", "status"}, "invalid UTF-8"},
      {{"tosk_" + std::string(64, 'c'), "extra"}, "'tosk_\u2026'"},
  };
  for (const auto& c : cases) {
    const auto r = run_tosk(w.env(), c.words);
    EXPECT_EQ(r.code, 2) << testing::PrintToString(c.words);
    EXPECT_EQ(r.out, "") << testing::PrintToString(c.words);
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    // Checked for every case, though only the last one carries the 64 c's: the quoted token must
    // never bring them to stderr.
    EXPECT_EQ(r.err.find(std::string(64, 'c')), std::string::npos) << r.err;
  }
}

TEST(EntryParse, GuardMessagesAsPrinted) {
  World w;
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // Both guards catch a dash-word that would otherwise be swallowed into the message text. The
  // whole of stderr is compared, so any change in wording or line breaks fails here.
  const Case cases[] = {
      {{"dm", "bob", "--verbose", "hi"},
       "error: `--verbose` is not a flag this command knows, and the message takes\n"
       "everything after it \u2014 so this would post the literal text:\n"
       "  --verbose hi\n"
       "\n"
       "If you meant to send a file's contents, use `--file <path>` (`-` for\n"
       "stdin). If the message really does start with `--verbose`, put `--` first:\n"
       "  tosk \u2026 -- --verbose hi\n"},
      {{"dm", "bob", "hi", "-o", "json"},
       "error: `-o` landed inside the message, so this would send:\n"
       "  hi -o json\n"
       "\n"
       "The message takes everything after it, dashes included, which is what\n"
       "lets an unquoted message contain a -word. Put the flag first:\n"
       "  tosk -o <format> <command> \u2026\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_tosk(w.env(), c.words);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// A sign-in key pasted alone but not whole is refused as such, without
// quoting it (most of a key is still most of a secret) and without a daemon.
TEST(EntryParse, AKeyPastedNotWholeIsAUsageErrorThatStartsNothing) {
  World w;
  const StopsDaemons cleanup(w.socket());
  auto env = w.env();
  // With TOSK_NO_SPAWN erased, a run is allowed to start a daemon. That is what gives the checks
  // after the loop their meaning: a malformed key must not start one.
  env.erase("TOSK_NO_SPAWN");
  const std::string hex64 = "89abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567";
  ASSERT_EQ(hex64.size(), 64u);
  // Lengths, traced: 63 digits make 68 characters and 65 make 70. The fourth keeps 64 characters
  // but puts a non-hex 'x' at index 40. "tosk_" alone has an empty body. Every one gets the same
  // fixed message.
  const std::string words[] = {
      "tosk_" + hex64.substr(0, 63),  // a digit short
      "tosk_" + hex64.substr(0, 6),
      "tosk_" + hex64 + "8",  // a digit long
      "tosk_" + hex64.substr(0, 40) + "x" + hex64.substr(41),
      "tosk_",
  };
  for (const auto& word : words) {
    const auto r = run_tosk(env, {word});
    EXPECT_EQ(r.code, 2) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err,
              "error: not a whole sign-in key: a key is \"tosk_\" followed by 64 hex digits, 69 characters in all; "
              "copy it whole and run `tosk <key>`\n")
        << word;
    // The body is what follows the 5-character "tosk_" prefix. For "tosk_" alone it is empty, and
    // find would match at position 0, hence the guard.
    const std::string body = word.substr(5);
    if (!body.empty()) {
      EXPECT_EQ(r.err.find(body), std::string::npos) << word;
      EXPECT_EQ(r.out.find(body), std::string::npos) << word;
    }
  }
  // No socket, no daemon serving it and no daemon log: nothing was started.
  EXPECT_FALSE(fs::exists(w.socket()));
  EXPECT_TRUE(daemons_of(w.socket()).empty());
  EXPECT_FALSE(fs::exists(w.home() / "cache" / "daemon.log"));
}

// Both verbs take the same path. `--check` makes a GET for the version path, its failure is
// reported as "Error: GET …/version: …", and the exit code is 1.
TEST(EntryParse, UpgradeIsUpdate) {
  World w;
  for (const char* verb : {"update", "upgrade"}) {
    const auto r = run_tosk(w.env(), {verb, "--check"});
    EXPECT_EQ(r.code, 1) << verb;
    EXPECT_TRUE(r.err.starts_with("Error: GET ") && r.err.find("/version: ") != std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tosk_test
