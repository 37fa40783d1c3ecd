// The verbs and groups through parse_from_argv: one table of command lines,
// each with the whole parsed `Cli` or the usage error it ends in; then the
// message guards on the real verbs and the help pages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tosk_cli/command/parse.h"
#include "tosk_config/config.h"

namespace tosk_cli::command {
namespace {

using namespace grammar;
using ctx::Format;
using W = std::vector<std::string>;

// The parser takes argv as the process gets it, so a program path goes in front as argv[0].
W argv_of(W words) {
  words.insert(words.begin(), "/usr/bin/tosk");
  return words;
}

// Brackets around each word make empty words and words with spaces visible in failure messages, as
// with `room leave ""`.
std::string shown(const W& words) {
  std::string out = "tosk";
  for (const auto& w : words) out += " [" + w + "]";
  return out;
}

// One command line and its expected outcome: a whole Cli on success, or exit 2 with a piece of
// standard error.
struct Row {
  W words;
  std::optional<Cli> want;  // none: exit 2
  std::string err_has;      // with exit 2: a piece of standard error
};

// The expected Cli starts from defaults and sets only output and command, so a parse that sets
// anything else makes the row fail.
Row ok(W words, Commands command, Format output = Format::human) {
  Cli cli;
  cli.output = output;
  cli.command = std::move(command);
  return Row{std::move(words), std::move(cli), {}};
}
// A failing row carries no Cli; err_has is matched as a substring of standard error.
Row bad(W words, std::string err_has) { return Row{std::move(words), std::nullopt, std::move(err_has)}; }

// The key is set through emplace so the Login compares equal to what `login <key>` parses to.
Login login_with(std::string_view key) {
  Login out;
  out.key.emplace(key);
  return out;
}

// More rules the rows pin down: wait options give the same Wait in any order, and --wait takes up
// to 4294967295; switches such as --ack, --peek and --check refuse a value; once a cohort board
// post or reply has body words, a later -s or --file is body text, while -F before the body names
// the file, with - allowed; install takes any server string and defaults to site_origin();
// duplicate host names are kept as given.
TEST(Verbs, ParseTable) {
  // A 200-character claim key parses: the parser puts no length limit on it.
  const std::string long_key(200, 'k');
  // 64 hex digits for --peer-key-hex.
  const std::string hex(64, 'a');
  // The same message is expected for numbers past the u32 range and for non-numbers, in wait and
  // in bbs list.
  const std::string u32_values = "expected a whole number from 0 to 4294967295";
  // After the nick a message takes every word, dashes and --help included, and a `--` in front of
  // it is dropped; a dash word before the nick is an error; `-o json` right after the verb or nick
  // sets the format, but `-ojson` after the nick is message text; daemon and upgrade parse as run
  // and update; a negative number for an option reads as a missing value, and a negative id needs
  // `--`; --kind takes any word.
  Row rows[] = {
      // setup to bbs
      ok({"run"}, grammar::Run{}),
      ok({"daemon"}, grammar::Run{}),
      bad({"run", "now"}, "unexpected argument 'now' found"),
      ok({"dm", "alice"}, Dm{"alice", {}}),
      ok({"dm", "alice", "hello", "world"}, Dm{"alice", {"hello", "world"}}),
      ok({"dm", "alice", "-x"}, Dm{"alice", {"-x"}}),
      ok({"dm", "alice", "--", "-x"}, Dm{"alice", {"-x"}}),
      bad({"dm", "-x", "alice"}, "unexpected argument '-x' found"),
      bad({"dm"}, "<NICK>"),
      ok({"dm", "alice", "--", "--verbose", "hi"}, Dm{"alice", {"--verbose", "hi"}}),
      ok({"dm", "alice", "hi", "--help"}, Dm{"alice", {"hi", "--help"}}),
      ok({"dm", "alice", "-ojson", "hi"}, Dm{"alice", {"-ojson", "hi"}}),
      ok({"dm", "-ojson", "alice", "hi"}, Dm{"alice", {"hi"}}, Format::json),
      ok({"dm", "alice", "-o", "json", "hi"}, Dm{"alice", {"hi"}}, Format::json),
      ok({"send", "alice", "photo.jpg"}, Send{"alice", "photo.jpg"}),
      ok({"send", "alice", "--", "-notes.txt"}, Send{"alice", "-notes.txt"}),
      bad({"send", "alice"}, "<PATH>"),
      bad({"send", "alice", "a", "b"}, "unexpected argument 'b' found"),
      ok({"setup"}, grammar::Setup{}),
      ok({"setup", "--remember-login", "false"}, grammar::Setup{std::nullopt, false}),
      ok({"setup", "--server=wss://h/ws", "--remember-login", "true"}, grammar::Setup{"wss://h/ws", true}),
      bad({"setup", "--remember-login"}, "a value is required for '--remember-login <REMEMBER_LOGIN>'"),
      bad({"setup", "--remember-login", "yes"}, "[possible values: true, false]"),
      bad({"setup", "--server", "a", "--server", "b"}, "cannot be used multiple times"),
      ok({"events"}, Events{}),
      ok({"events", "--take"}, Events{.take = true}),
      ok({"events", "--no-follow", "--only", "dm", "--since", "5m"}, Events{true, EventOnly::Dm, "5m", false}),
      bad({"events", "--since"}, "'--since <SINCE>'"),
      bad({"events", "--only", "chat"}, "[possible values: peer, dm, room, bbs, system, mention]"),
      ok({"recv"}, Recv{}),
      ok({"lobby"}, Lobby{}),
      ok({"room"}, Room{}),
      ok({"bbs"}, Bbs{}),
      bad({"recv", "-o", "json", "accept", "ID"}, "the subcommand 'accept' cannot be used with '--output <FORMAT>'"),
      ok({"recv", "accept", "ID", "-o", "json"}, Recv{recv::Accept{"ID", std::nullopt}}, Format::json),
      // whois to get
      ok({"whois", "bob"}, Whois{"bob"}),
      ok({"claim", "deploy:web"}, Claim{"deploy:web", std::nullopt, false}),
      ok({"claim", "deploy:web", "--ttl", "2h", "--release"}, Claim{"deploy:web", "2h", true}),
      ok({"claim", "deploy:web", "--ttl", "48h"}, Claim{"deploy:web", "48h", false}),
      ok({"claim", long_key}, Claim{long_key, std::nullopt, false}),
      bad({"claim", "--release"}, "<KEY>"),
      bad({"claims", "now"}, "unexpected argument 'now' found"),
      ok({"cohorts"}, Cohorts{}),
      ok({"contacts"}, Contacts{}),
      ok({"add", "alice", "--peer-key-hex", hex}, Add{"alice", hex}),
      bad({"add", "alice", "--peer-key-hex"}, "a value is required for '--peer-key-hex <PEER_KEY_HEX>'"),
      ok({"remove", "alice"}, Remove{"alice"}),
      bad({"verify", "alice"}, "<FINGERPRINT>"),
      ok({"verify", "alice", "1a2b"}, Verify{"alice", "1a2b"}),
      bad({"set", "dm_relay"}, "<VALUE>"),
      ok({"set", "dm_relay", "maybe"}, Set{"dm_relay", "maybe"}),
      ok({"quiet"}, Quiet{}),
      ok({"quiet", "dm"}, Quiet{"dm", std::nullopt}),
      ok({"quiet", "dm", "off"}, Quiet{"dm", "off"}),
      bad({"quiet", "dm", "off", "now"}, "unexpected argument 'now' found"),
      ok({"flash"}, Flash{}),
      bad({"flash", "--all"}, "unexpected argument '--all' found"),
      ok({"get"}, Get{}),
      ok({"get", "agent_events"}, Get{"agent_events"}),
      bad({"get", "a", "b"}, "unexpected argument 'b' found"),
      // id to snapshot
      ok({"id"}, Id{}),
      ok({"net"}, Net{}),
      ok({"login"}, Login{}),
      ok({"login", "somekey"}, login_with("somekey")),
      ok({"logout"}, Logout{}),
      bad({"approve"}, "<TOKEN>"),
      ok({"approve", "abc"}, Approve{"abc"}),
      bad({"deny"}, "<TOKEN>"),
      ok({"deny", "abc"}, Deny{"abc"}),
      ok({"pending"}, Pending{}),
      ok({"wait"}, Wait{0, std::nullopt, WaitOnly::All, false, 50, std::nullopt}),
      ok({"wait", "--wait", "30", "--only", "dm", "--ack", "--max", "10", "--consumer", "bot"},
         Wait{30, std::nullopt, WaitOnly::Dm, true, 10, "bot"}),
      ok({"wait", "--consumer", "bot", "--max", "10", "--ack", "--only", "dm", "--wait", "30"},
         Wait{30, std::nullopt, WaitOnly::Dm, true, 10, "bot"}),
      ok({"wait", "--wait", "4294967295"}, Wait{.wait = 4294967295u}),
      bad({"wait", "--wait", "4294967296"}, u32_values),
      bad({"wait", "--max", "ten"}, u32_values),
      bad({"wait", "--only", "kinds"}, "[possible values: all, me, dm, board]"),
      ok({"wait", "--convo", "@alice"}, Wait{.convo = "@alice"}),
      bad({"wait", "--ack=yes"}, "unexpected value 'yes' for '--ack' found"),
      bad({"wait", "--ack", "5"}, "unexpected argument '5' found"),
      ok({"inbox"}, Inbox{std::nullopt, false, 50, std::nullopt, false}),
      ok({"inbox", "@alice", "--unread", "--limit", "5", "--peek"}, Inbox{"@alice", true, 5, std::nullopt, true}),
      ok({"inbox", "--peek", "@alice"}, Inbox{"@alice", false, 50, std::nullopt, true}),
      bad({"inbox", "--convo", "@alice"}, "unexpected argument '--convo' found"),
      bad({"inbox", "--peek=1"}, "unexpected value '1' for '--peek' found"),
      bad({"inbox", "--limit", "-1"}, "a value is required for '--limit <LIMIT>'"),
      ok({"web"}, Web{}),
      ok({"mcp"}, Mcp{}),
      ok({"status"}, Status{}),
      bad({"status", "extra"}, "unexpected argument 'extra' found"),
      ok({"snapshot"}, Snapshot{}),
      // shutdown to completions
      ok({"shutdown"}, Shutdown{}),
      bad({"shutdown", "now"}, "unexpected argument 'now' found"),
      ok({"sync-agents"}, SyncAgents{}),
      ok({"install"}, Install{tosk_config::site_origin()}),
      ok({"install", "--server", "not a url"}, Install{"not a url"}),
      ok({"config"}, Config{}),
      ok({"hosts"}, Hosts{}),
      ok({"uninstall"}, Uninstall{}),
      ok({"update"}, Update{}),
      ok({"upgrade", "--check"}, Update{{.check = true}}),
      ok({"update", "--no-plugins"}, Update{{.no_plugins = true}}),
      ok({"update", "--rollback", "--force", "--check"}, Update{{true, true, true, false, std::nullopt}}),
      ok({"update", "--server", "https://h"}, Update{{.server = "https://h"}}),
      bad({"update", "--no_plugins"}, "unexpected argument '--no_plugins' found"),
      bad({"update", "--check=yes"}, "unexpected value 'yes' for '--check' found"),
      bad({"update", "--server"}, "a value is required for '--server <SERVER>'"),
      ok({"completions", "zsh"}, Completions{completions::Shell::zsh}),
      bad({"completions"}, "<SHELL>"),
      bad({"completions", "Zsh"}, "[possible values: bash, elvish, fish, powershell, zsh]"),
      bad({"completions", "cmd"}, "[possible values: bash, elvish, fish, powershell, zsh]"),
      // room
      bad({"room", "messages"}, "<ROOM_ID>"),
      bad({"room", "invite"}, "<NICK>"),
      ok({"room", "list"}, Room{room::List{}}),
      ok({"room", "messages", "rdz_x"}, Room{room::Messages{"rdz_x"}}),
      ok({"room", "transcript", "rdz_x"}, Room{room::Transcript{"rdz_x"}}),
      ok({"room", "invite", "bob"}, Room{room::Invite{"bob"}}),
      ok({"room", "accept", "rdz_x"}, Room{room::Accept{"rdz_x"}}),
      ok({"room", "destroy", "rdz_x"}, Room{room::Destroy{"rdz_x"}}),
      ok({"room", "leave", ""}, Room{room::Leave{""}}),
      ok({"room", "say", "rdz_x"}, Room{room::Say{"rdz_x", {}}}),
      ok({"room", "say", "rdz_x", "-o", "json", "hello"}, Room{room::Say{"rdz_x", {"hello"}}}, Format::json),
      ok({"room", "say", "rdz_x", "-5", "degrees"}, Room{room::Say{"rdz_x", {"-5", "degrees"}}}),
      ok({"room", "say", "rdz_x", "--", "--verbose"}, Room{room::Say{"rdz_x", {"--verbose"}}}),
      bad({"room", "say", "rdz_x", "hello", "-o", "json"}, "`-o` landed inside the message"),
      bad({"room", "frobnicate"}, "unrecognized subcommand 'frobnicate'"),
      // board
      ok({"bbs", "list"}, Bbs{bbs::List{20}}),
      ok({"bbs", "list", "-l", "5"}, Bbs{bbs::List{5}}),
      ok({"bbs", "list", "--limit=0"}, Bbs{bbs::List{0}}),
      bad({"bbs", "list", "-l", "4294967296"}, u32_values),
      bad({"bbs", "list", "-l", "-1"}, "a value is required for '--limit <LIMIT>'"),
      bad({"bbs", "list", "-l", "ten"}, u32_values),
      bad({"bbs", "thread"}, "<ID>"),
      bad({"bbs", "thread", "1a"}, "invalid value '1a' for '<ID>'"),
      bad({"bbs", "thread", "-5"}, "unexpected argument '-5' found"),
      ok({"bbs", "thread", "--", "-5"}, Bbs{bbs::Thread{-5}}),
      bad({"bbs", "post", "hello"}, "--subject <SUBJECT>"),
      bad({"bbs", "reply", "42", "hello"}, "--subject <SUBJECT>"),
      ok({"bbs", "post", "-s", "Hello", "first", "thread"}, Bbs{bbs::Post{"Hello", {"first", "thread"}}}),
      ok({"bbs", "post", "-s", "Hello", "text", "-o", "json"}, Bbs{bbs::Post{"Hello", {"text"}}}, Format::json),
      bad({"bbs", "post", "-s", "Hello", "--", "text", "-o", "json"}, "`-o` landed inside the message"),
      bad({"bbs", "post", "-s", "Hello", "--verbose"}, "unexpected argument '--verbose' found"),
      ok({"bbs", "post", "-s", "Hello", "--", "--verbose"}, Bbs{bbs::Post{"Hello", {"--verbose"}}}),
      ok({"bbs", "reply", "-s", "Re", "42", "thanks"}, Bbs{bbs::Reply{"Re", 42, {"thanks"}}}),
      ok({"bbs", "reply", "-s", "Re", "--", "-5", "thanks"}, Bbs{bbs::Reply{"Re", -5, {"thanks"}}}),
      ok({"bbs", "upvote", "42"}, Bbs{bbs::Upvote{"thread", 42}}),
      ok({"bbs", "upvote", "--kind", "reply", "7"}, Bbs{bbs::Upvote{"reply", 7}}),
      ok({"bbs", "upvote", "--kind", "banana", "7"}, Bbs{bbs::Upvote{"banana", 7}}),
      ok({"bbs", "delete", "reply", "7"}, Bbs{bbs::Delete{"reply", 7}}),
      bad({"bbs", "delete", "7"}, "<ID>"),
      ok({"bbs", "flux"}, Bbs{bbs::Flux{}}),
      bad({"bbs", "flux", "extra"}, "unexpected argument 'extra' found"),
      // cohorts and their boards
      ok({"cohorts", "list"}, Cohorts{cohorts::List{}}),
      ok({"cohorts", "members", "3"}, Cohorts{cohorts::Members{3}}),
      bad({"cohorts", "members", "x"}, "invalid value 'x' for '<ID>'"),
      ok({"cohorts", "board", "4"}, Cohorts{cohorts::Board{4, std::nullopt}}),
      bad({"cohorts", "board", "post", "-s", "Hi", "hello"}, "<ID>"),
      ok({"cohorts", "board", "4", "list"}, Cohorts{cohorts::Board{4, board::List{}}}),
      ok({"cohorts", "board", "4", "thread", "9"}, Cohorts{cohorts::Board{4, board::Thread{9}}}),
      bad({"cohorts", "board", "4", "post", "hello"}, "--subject <SUBJECT>"),
      bad({"cohorts", "board", "4", "post", "hello", "-s", "Hi"}, "--subject <SUBJECT>"),
      ok({"cohorts", "board", "4", "post", "-s", "Hi", "-F", "notes.txt"},
         Cohorts{cohorts::Board{4, board::Post{"Hi", "notes.txt", {}}}}),
      ok({"cohorts", "board", "4", "post", "-s", "Hi", "hello", "-s", "x"},
         Cohorts{cohorts::Board{4, board::Post{"Hi", std::nullopt, {"hello", "-s", "x"}}}}),
      ok({"cohorts", "board", "4", "reply", "7", "--file", "notes.txt"},
         Cohorts{cohorts::Board{4, board::Reply{7, std::nullopt, "notes.txt", {}}}}),
      ok({"cohorts", "board", "4", "reply", "7", "hello", "--file", "notes.txt"},
         Cohorts{cohorts::Board{4, board::Reply{7, std::nullopt, std::nullopt, {"hello", "--file", "notes.txt"}}}}),
      ok({"cohorts", "board", "4", "reply", "7", "-F", "-"},
         Cohorts{cohorts::Board{4, board::Reply{7, std::nullopt, "-", {}}}}),
      ok({"cohorts", "board", "4", "reply", "-s", "Re", "7", "thanks"},
         Cohorts{cohorts::Board{4, board::Reply{7, "Re", std::nullopt, {"thanks"}}}}),
      ok({"cohorts", "board", "4", "delete", "7"}, Cohorts{cohorts::Board{4, board::Delete{7}}}),
      ok({"cohorts", "board", "4", "delete-reply", "7", "8"}, Cohorts{cohorts::Board{4, board::DeleteReply{7, 8}}}),
      bad({"cohorts", "board", "4", "delete-reply", "7"}, "<REPLY>"),
      // transfers
      bad({"recv", "accept"}, "<TRANSFER_ID>"),
      bad({"recv", "reject"}, "<TRANSFER_ID>"),
      bad({"recv", "cancel"}, "<TRANSFER_ID>"),
      ok({"recv", "accept", "ID", "inbox"}, Recv{recv::Accept{"ID", "inbox"}}),
      ok({"recv", "reject", "ID"}, Recv{recv::Reject{"ID"}}),
      ok({"recv", "cancel", "ID"}, Recv{recv::Cancel{"ID"}}),
      bad({"recv", "reject", "ID", "inbox"}, "unexpected argument 'inbox' found"),
      ok({"-o", "json", "recv", "accept", "ID"}, Recv{recv::Accept{"ID", std::nullopt}}, Format::json),
      bad({"recv", "frobnicate"}, "unrecognized subcommand 'frobnicate'"),
      // lobby
      ok({"lobby", "show"}, Lobby{lobby::Show{}}),
      bad({"lobby", "join"}, "<TARGET>"),
      ok({"lobby", "join", "cohort/1"}, Lobby{lobby::Join{"cohort/1"}}),
      ok({"lobby", "join", "cohort:1"}, Lobby{lobby::Join{"cohort:1"}}),
      ok({"lobby", "join", "c#1"}, Lobby{lobby::Join{"c#1"}}),
      ok({"lobby", "join", "12"}, Lobby{lobby::Join{"12"}}),
      ok({"lobby", "join", "xyz"}, Lobby{lobby::Join{"xyz"}}),
      ok({"lobby", "join", "+12"}, Lobby{lobby::Join{"+12"}}),
      bad({"lobby", "join", "-3"}, "unexpected argument '-3' found"),
      ok({"lobby", "join", "--", "-3"}, Lobby{lobby::Join{"-3"}}),
      ok({"lobby", "leave"}, Lobby{lobby::Leave{}}),
      bad({"lobby", "leave", "now"}, "unexpected argument 'now' found"),
      ok({"lobby", "say"}, Lobby{lobby::Say{}}),
      ok({"lobby", "say", "-o", "json", "hello"}, Lobby{lobby::Say{{"hello"}}}, Format::json),
      ok({"lobby", "say", "-5", "degrees"}, Lobby{lobby::Say{{"-5", "degrees"}}}),
      ok({"lobby", "say", "--", "--urgent", "hi"}, Lobby{lobby::Say{{"--urgent", "hi"}}}),
      // hosts, identity, network
      ok({"hosts", "list"}, Hosts{hosts::List{}}),
      bad({"hosts", "disable"}, "<NAMES>"),
      bad({"hosts", "enable"}, "<NAMES>"),
      ok({"hosts", "disable", "cursor", "codex"}, Hosts{hosts::Disable{{"cursor", "codex"}}}),
      ok({"hosts", "disable", "cursor", "cursor"}, Hosts{hosts::Disable{{"cursor", "cursor"}}}),
      ok({"hosts", "enable", "vim"}, Hosts{hosts::Enable{{"vim"}}}),
      bad({"hosts", "disable", "--all"}, "unexpected argument '--all' found"),
      ok({"id", "show"}, Id{identity::Show{}}),
      ok({"id", "import"}, Id{identity::Import{std::nullopt}}),
      ok({"id", "import", "-"}, Id{identity::Import{"-"}}),
      ok({"id", "import", "card.json"}, Id{identity::Import{"card.json"}}),
      bad({"id", "import", "a.json", "b.json"}, "unexpected argument 'b.json' found"),
      ok({"net", "diag"}, Net{net::Diag{}}),
      bad({"net", "diag", "now"}, "unexpected argument 'now' found"),
      ok({"net", "diag", "-o", "json"}, Net{net::Diag{}}, Format::json),
  };
  for (const auto& row : rows) {
    // Each row is parsed as a full argv.
    const auto r = parse_from_argv(argv_of(row.words));
    if (row.want) {
      // On an unexpected failure both streams are printed.
      ASSERT_TRUE(r) << shown(row.words) << "\n" << r.error().err << r.error().out;
      // The whole Cli must compare equal, the output format included.
      EXPECT_TRUE(*r == *row.want) << shown(row.words);
      continue;
    }
    ASSERT_FALSE(r) << shown(row.words);
    // A usage error exits 2, prints nothing on standard output, and holds err_has somewhere in
    // standard error.
    EXPECT_EQ(r.error().code, 2) << shown(row.words);
    EXPECT_EQ(r.error().out, "") << shown(row.words);
    EXPECT_NE(r.error().err.find(row.err_has), std::string::npos) << shown(row.words) << "\n" << r.error().err;
  }
}

// The guard texts themselves are checked byte for byte with `dm`; here each
// message-carrying verb reaches them.
TEST(Verbs, MessageGuardsOnTheRealVerbs) {
  // Only the opening of this guard is shared; checks use starts_with, so each verb may go on with
  // its own advice, as the lobby case spells out in full.
  const std::string leading_verbose =
      "error: `--verbose` is not a flag this command knows, and the message takes\n"
      "everything after it \u2014 so this would post the literal text:\n";
  // The trailing guard quotes the message as it would have been sent, -o and its value included,
  // and points to putting the flag first.
  auto trailing = [](const std::string& words) {
    return "error: `-o` landed inside the message, so this would send:\n  " + words +
           "\n\nThe message takes everything after it, dashes included, which is what\n"
           "lets an unquoted message contain a -word. Put the flag first:\n"
           "  tosk -o <format> <command> \u2026\n";
  };
  // `--` does not stop the trailing guard (`dm bob -- hi -o json` still fails) but does let a
  // message start with a dash word; `-o JSON` and `--output=json` at the end parse without error.
  const struct {
    W words;
    std::string err;  // empty: passes
  } cases[] = {
      {{"dm", "bob", "--verbose", "hi"}, leading_verbose},
      {{"room", "say", "r", "--verbose"}, leading_verbose},
      {{"lobby", "say", "--urgent", "hi"},
       "error: `--urgent` is not a flag this command knows, and the message takes\n"
       "everything after it \u2014 so this would post the literal text:\n"
       "  --urgent hi\n\n"
       "If you meant to send a file's contents, use `--file <path>` (`-` for\n"
       "stdin). If the message really does start with `--urgent`, put `--` first:\n"
       "  tosk \u2026 -- --urgent hi\n"},
      {{"cohorts", "board", "4", "post", "-s", "S", "--verbose", "x"}, leading_verbose},
      {{"dm", "bob", "hi", "-o", "json"}, trailing("hi -o json")},
      {{"dm", "bob", "--", "hi", "-o", "json"}, trailing("hi -o json")},
      {{"room", "say", "r", "hello", "-o", "json"}, trailing("hello -o json")},
      {{"lobby", "say", "hello", "-o", "json"}, trailing("hello -o json")},
      {{"bbs", "post", "-s", "H", "--", "text", "-o", "json"}, trailing("text -o json")},
      {{"cohorts", "board", "4", "reply", "7", "hi", "-o", "json"}, trailing("hi -o json")},
      {{"dm", "bob", "--", "--verbose", "hi"}, ""},
      {{"room", "say", "r", "--", "--verbose"}, ""},
      {{"bbs", "post", "-s", "H", "--", "--verbose"}, ""},
      {{"dm", "bob", "hi", "-o", "JSON"}, ""},
      {{"dm", "bob", "hi", "--output=json"}, ""},
  };
  for (const auto& c : cases) {
    const auto r = parse_from_argv(argv_of(c.words));
    if (c.err.empty()) {
      // An expected pass prints standard error if it fails.
      EXPECT_TRUE(r) << shown(c.words) << "\n" << r.error().err;
      continue;
    }
    ASSERT_FALSE(r) << shown(c.words);
    EXPECT_EQ(r.error().code, 2);
    EXPECT_EQ(r.error().out, "");
    // starts_with leaves room for whatever follows the guard text.
    EXPECT_TRUE(r.error().err.starts_with(c.err)) << shown(c.words) << "\n" << r.error().err;
  }
}

// Help pages: what `-h` and `--help` show for the verbs with pinned texts.
TEST(Verbs, HelpPages) {
  // Help ends the parse as a non-error exit: the result is the error branch with code 0, the page
  // on standard output and nothing on standard error. An empty string comes back if the parse
  // succeeds, so every has check then fails visibly.
  auto page = [](W words) {
    const auto r = parse_from_argv(argv_of(words));
    EXPECT_FALSE(r) << shown(words);
    if (r) return std::string();
    EXPECT_EQ(r.error().code, 0) << shown(words) << r.error().err;
    EXPECT_EQ(r.error().err, "") << shown(words);
    return r.error().out;
  };
  // has lists pieces the page must contain and lacks pieces it must not; -h shows the short form,
  // so long-only text goes in lacks for the -h cases.
  const struct {
    W words;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  } cases[] = {
      {{"quiet", "--help"},
       {"\ndm        open | contacts | off invites   open | contacts | off contacts  open | off          (no middle "
        "state \u2014 it would be a cycle) presence  public | contacts | hidden\n",
        "`settings` capability: **confirm** for an agent"},
       {}},
      {{"claim", "--help"}, {"it answers \"who got here first\" for agents"}, {}},
      {{"cohorts", "board", "4", "reply", "--help"},
       {"`text` is `rest_of_line` and swallowed it", "`leading_flag_in_body`",
        "`tosk id import --file` already exists"},
       {}},
      {{"cohorts", "board", "4", "reply", "-h"},
       {"Read the body from a file instead of the command line (`-` for stdin)"},
       {"leading_flag_in_body"}},
      {{"cohorts", "board", "4", "post", "--help"}, {"See the note on `Reply`'s copy of this flag (#734)"}, {}},
      {{"approve", "--help"}, {"<TOKEN>", "Token from the prompt (`tosk pending` lists them)"}, {}},
      {{"deny", "--help"}, {"<TOKEN>"}, {"Token from the prompt"}},
      {{"mcp", "-h"}, {"Serve tosk as an MCP server on stdio, for an agent host to launch"}, {"claude mcp add"}},
      {{"mcp", "--help"}, {"`claude mcp add tosk -- tosk mcp`"}, {}},
      {{"wait", "--help"}, {"board: Cohort-board activity only (#639) \u2014 boards you're a member of"}, {}},
      {{"wait", "-h"}, {"[possible values: all, me, dm, board]", "[default: 50]"}, {"Cohort-board activity"}},
      {{"inbox", "--help"},
       {"Opening a conversation marks it read, which is the promise the word \"unread\" makes."},
       {}},
      {{"inbox", "-h"}, {"Read without marking read: leave the cursor where it is"}, {"Opening a conversation"}},
      {{"add", "--help"}, {"<NICK>"}, {"peer-key-hex"}},
      {{"verify", "--help"}, {"give at least 8 characters"}, {}},
      {{"login", "-h"}, {"Sign this machine in with a key from " + tosk_config::site_host() + " (`tosk <key>`)",
                         "The sign-in key (`tosk_\u2026`). Omit to print the instructions"}, {}},
      {{"install", "--help"}, {"[default: " + tosk_config::site_origin() + "]"}, {}},
      // The default it names is the one a fresh install has.
      {{"setup", "--help"},
       {tosk_config::Config{}.remember_login ? "(default: on;" : "(default: off"},
       {tosk_config::Config{}.remember_login ? "default: off" : "default: on"}},
      {{"events", "--help"}, {"No-op since 0.8.0"}, {}},
      {{"--help"},
       {"  status       Daemon status snapshot\n", "  update       Update tosk to the latest release",
        "[alias: upgrade]"},
       {"\n  sync-agents", "\n  daemon"}},
      {{"help", "room", "say"}, {"Send a message into a room (`tosk room say rdz_x hi`)", "<ROOM_ID>"}, {}},
      {{"room", "help", "say"}, {"Send a message into a room (`tosk room say rdz_x hi`)"}, {}},
      {{"cohorts", "board", "help"}, {"The cohort's private board", "delete-reply"}, {}},
      {{"id", "show", "--help"}, {"Print your identity card as JSON"}, {}},
      {{"room", "say", "rdz_x", "--help"}, {"Send a message into a room"}, {}},
      {{"lobby", "say", "--help"}, {"Chat into the joined lobby"}, {}},
      {{"dm", "alice", "--help"}, {"Direct message a nick (`tosk dm alice hi`)", "[TEXT]..."}, {}},
      {{"upgrade", "-h"}, {"Update tosk to the latest release", "--no-plugins"}, {}},
      {{"recv", "accept", "--help"}, {"Transfer ID from `tosk recv`"}, {}},
      {{"recv", "--help"}, {"Usage: tosk recv [OPTIONS]\n       tosk recv <COMMAND>\n"}, {}},
  };
  // On the top-level page, sync-agents and daemon must not start a row, upgrade shows as an alias
  // of update, and `help room say` gives the same page text as `room help say`.
  for (const auto& c : cases) {
    const std::string text = page(c.words);
    for (const auto& h : c.has) {
      EXPECT_NE(text.find(h), std::string::npos) << shown(c.words) << " has " << h << "\n" << text;
    }
    for (const auto& l : c.lacks) {
      EXPECT_EQ(text.find(l), std::string::npos) << shown(c.words) << " lacks " << l << "\n" << text;
    }
  }
  // The top-level list holds every visible verb's short help, in order.
  const std::string top = page({"--help"});
  // at only moves forward, so each visible verb must appear after the one before: the list keeps
  // the subcommand order.
  std::size_t at = 0;
  for (const auto& verb : root_command().subcommands) {
    // Hidden verbs are not required on the page.
    if (verb.hidden) continue;
    // The name is searched with two spaces before and one after, as a list row is indented.
    const auto found = top.find("  " + std::string(verb.name) + " ", at);
    ASSERT_NE(found, std::string::npos) << verb.name;
    const auto help = top.find(std::string(verb.short_help), found);
    // The short help must be the first non-space text after the name: for status, found + 2 + 6 is
    // just past "status", the padding is skipped, and that spot must be where "Daemon status
    // snapshot" begins.
    EXPECT_EQ(help, top.find_first_not_of(' ', found + 2 + verb.name.size())) << verb.name;
    at = found;
  }
}

}  // namespace
}  // namespace tosk_cli::command
