// The verbs that run in the client alone: setup, get, install, uninstall,
// config and hosts, each in a temporary home.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <set>

#include "tosk_cli/lifecycle/config_verb.h"
#include "tosk_cli/lifecycle/hosts.h"
#include "tosk_cli/lifecycle/install.h"
#include "tosk_cli/lifecycle/prefs.h"
#include "tosk_cli/lifecycle/setup.h"
#include "tosk_cli/lifecycle/uninstall.h"
#include "tosk_config/config.h"
#include "tosk_config/paths.h"
#include "tosk_config/testing/temp_home.h"

namespace tosk_cli::lifecycle {
namespace {

namespace fs = std::filesystem;
namespace grammar = command::grammar;
using tosk_config::testing::TempHome;

// std::get throws when the report is not Lines, which fails the calling test.
std::vector<std::string> lines_of(const report::Report& r) { return std::get<report::Lines>(r).lines; }

// Parent folders are created first, so nested paths such as inbox/a/b.dat can be touched directly.
void touch(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(Setup, SavesTheServerInForce) {
  TempHome home;
  // The TOSK_SERVER value in the environment is the server that setup writes into the config.
  const auto env = home.env({{"TOSK_SERVER", "wss://relay.example/ws"}});
  auto r = setup::perform({}, env);
  ASSERT_TRUE(r) << r.error().message();
  const auto cfg = tosk_config::Config::load_or_default(env);
  EXPECT_EQ(cfg.server, "wss://relay.example/ws");
  EXPECT_TRUE(cfg.setup_complete);
  EXPECT_EQ(lines_of(*r).size(), 4u);  // not signed in: the hint
  EXPECT_EQ(lines_of(*r)[2], "not signed in yet \xE2\x80\x94 run `tosk login` to sign in with GitHub");

  // A second run on the same home with a relay token set drops the sign-in hint, leaving three
  // lines. Passing false as the second option leaves remember_login false in the saved config.
  auto with_token = setup::perform({std::nullopt, false}, home.env({{"TOSK_RELAY_TOKEN", "t"}}));
  ASSERT_TRUE(with_token);
  EXPECT_EQ(lines_of(*with_token),
            (std::vector<std::string>{"tosk setup",
                                      "saved " + tosk_config::storage::config_path(env).string(),
                                      "done \xE2\x80\x94 run `tosk` for a dashboard, or `tosk lobby join <thread-id>` "
                                      "to chat in a board thread"}));
  EXPECT_FALSE(tosk_config::Config::load_or_default(env).remember_login);
}

TEST(Setup, PlaintextRelayWritesNothing) {
  TempHome home;
  const auto env = home.env({{"TOSK_SERVER", "ws://relay.example/ws"}});
  auto r = setup::perform({}, env);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(tosk_config::storage::config_path(env)));
  // The same address passes once TOSK_INSECURE_TRANSPORT is 1.
  EXPECT_TRUE(setup::perform({}, home.env({{"TOSK_SERVER", "ws://relay.example/ws"},
                                           {"TOSK_INSECURE_TRANSPORT", "1"}})));
}

TEST(Prefs, Table) {
  TempHome home;
  const auto env = home.env();
  struct Case {
    ctx::Format format;
    std::optional<std::string> name;
    std::variant<std::vector<std::string>, std::string, const char*> want;  // lines, JSON text, error
  };
  // The JSON entries are wrapped in std::string on purpose. A bare literal would pick the const
  // char* alternative and be checked as an error.
  const Case cases[] = {
      {ctx::Format::human, "dm-relay", std::vector<std::string>{"dm_relay = on"}},
      {ctx::Format::human, "dm_relay", std::vector<std::string>{"dm_relay = on"}},
      {ctx::Format::human, "agent-events", std::vector<std::string>{"agent_events = off"}},
      {ctx::Format::json, "remember_login", std::string(R"({"remember_login":true})")},
      {ctx::Format::json, std::nullopt, std::string(R"({"agent_events":false,"dm_relay":true,"remember_login":true})")},
      {ctx::Format::human, std::nullopt, std::string(R"({"agent_events":false,"dm_relay":true,"remember_login":true})")},
      {ctx::Format::human, "DM_RELAY",
       "unknown preference `DM_RELAY` \xE2\x80\x94 readable: dm_relay, remember_login, agent_events"},
  };
  // Dashes and underscores name the same preference, but case counts, so DM_RELAY is unknown. With
  // no name, every preference comes back as JSON, even in human format.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("(none)"));
    auto r = prefs::run(c.format, c.name, env);
    // The alternative held in want picks which check runs.
    if (const auto* err = std::get_if<const char*>(&c.want)) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *err);
    } else if (const auto* json = std::get_if<std::string>(&c.want)) {
      ASSERT_TRUE(r);
      EXPECT_EQ(std::get<report::JsonValue>(*r).value.dump(), *json);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(lines_of(*r), std::get<std::vector<std::string>>(c.want));
    }
  }
}

TEST(Install, BaseInsertedAsGiven) {
  // The base is pasted verbatim, so a trailing slash gives a double slash in each command.
  const auto l = lines_of(install::run(ctx::Format::human, "https://x.dev/"));
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], "curl -sSf https://x.dev//install | sh");
  EXPECT_EQ(l[3], "#   curl -sSfL https://x.dev//dl/linux-x86_64 -o ~/.local/bin/tosk && chmod +x ~/.local/bin/tosk");
}

TEST(Uninstall, NothingPresent) {
  TempHome home;
  auto r = uninstall::run(home.env());
  ASSERT_TRUE(r);
  // An empty home still succeeds, printing only the closing line.
  EXPECT_EQ(lines_of(*r), std::vector<std::string>{"tosk uninstalled"});
}

TEST(Uninstall, OwnFilesGoForeignStay) {
  TempHome home;
  const auto dir = home.root() / ".tosk";
  // Tosk's own names include backup, corrupt, bad and dot-prefixed temp variants with numeric
  // suffixes, the nested inbox, rooms and outgoing entries, and the daemon lock.
  for (const char* own : {"config.dat", "contacts.dat.bak", "contacts.dat.bak-1", "identity.dat.corrupt-17",
                          "policy.json", ".config.dat.tmp-12-0-0", "inbox/a/b.dat", "rooms/r", "one-time-prekeys.dat",
                          "one-time-prekeys-used.dat", "signed-prekey.dat", "daemon.lock", ".one-time-prekeys.dat.tmp-9-1-0", "sealed-nonces.dat",
                          "sealed-nonces.dat.bad", "sealed-nonces.dat.bad-2", ".sealed-nonces.dat.tmp-3-0-0",
                          "outgoing/.0-1.dm.tmp-4-0-0", "acking-devices.dat", "acking-devices.dat.bad",
                          "acking-devices.dat.bad-1", ".acking-devices.dat.tmp-5-0-0"})
    touch(dir / own);
  // Lookalikes whose suffix breaks tosk's pattern (bakery, bad-x, old) count as foreign. They
  // stay, and so does the folder that holds them.
  for (const char* foreign : {"notes.txt", "contacts.dat.bakery", "sealed-nonces.dat.bad-x", "acking-devices.dat.old"})
    touch(dir / foreign);
  touch(home.root() / ".local/bin/tosk");
  // Only HOME is set, and the test expects the home at HOME/.tosk.
  const auto env = tosk_config::Env::fixed({{"HOME", home.root().string()}});
  auto r = uninstall::run(env);
  ASSERT_TRUE(r) << r.error().message();
  // The binary under ~/.local/bin is reported before anything in the home.
  EXPECT_EQ(lines_of(*r)[0], "removed " + (home.root() / ".local/bin/tosk").string());
  EXPECT_EQ(lines_of(*r).back(), "tosk uninstalled");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"acking-devices.dat.old", "contacts.dat.bakery", "notes.txt",
                                         "sealed-nonces.dat.bad-x"}));
}

// Messages still waiting to be sent are counted before they go: the user
// learns what was never delivered. Only then the home itself goes.
TEST(Uninstall, UnsentMessagesAreCountedBeforeTheyAreRemoved) {
  struct Case {
    std::vector<const char*> files;
    std::optional<std::string> said;
  };
  // Each .dm and .dm.bad under outgoing counts toward the total. One message takes the singular
  // followed by a space. A dot-prefixed temp file counts as nothing and adds no line.
  const Case cases[] = {
      {{"outgoing/00a-1.dm", "outgoing/00b-2.dm", "outgoing/00c-3.dm.bad"}, "3 unsent direct messages"},
      {{"outgoing/00a-1.dm"}, "1 unsent direct message "},
      {{"outgoing/.00a-1.dm.tmp-1-0-0"}, std::nullopt},
  };
  for (const auto& c : cases) {
    TempHome home;
    for (const char* f : c.files) touch(home.tosk_home() / f);
    // sealed-nonces.dat is tosk's own, so it does not keep the home from going.
    touch(home.tosk_home() / "sealed-nonces.dat");
    auto r = uninstall::run(home.env());
    ASSERT_TRUE(r) << r.error().message();
    const auto lines = lines_of(*r);
    if (c.said) {
      // The three lines are the counting line, the removed home and the closing line.
      ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
      EXPECT_EQ(lines[0].find("removing " + *c.said), 0u) << lines[0];
      EXPECT_NE(lines[0].find((home.tosk_home() / "outgoing").string()), std::string::npos) << lines[0];
    } else {
      EXPECT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    }
    EXPECT_EQ(lines[lines.size() - 2], "removed " + home.tosk_home().string());
    EXPECT_FALSE(fs::exists(home.tosk_home()));
  }
}

TEST(Uninstall, OwnHomeRemovedLinksNotFollowed) {
  TempHome home;
  const auto target = home.root() / "precious";
  touch(target, "keep me");
  touch(home.tosk_home() / "config.dat");
  // The link is removed as a link, and its target outside the home survives.
  fs::create_symlink(target, home.tosk_home() / "identity.dat");
  auto r = uninstall::run(home.env());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(lines_of(*r), (std::vector<std::string>{"removed " + home.tosk_home().string(), "tosk uninstalled"}));
  EXPECT_FALSE(fs::exists(home.tosk_home()));
  EXPECT_TRUE(fs::exists(target));
}

// A home folder that stays (with TOSK_HOME set the cache lies inside it,
// or the user keeps files of their own there) names each of tosk's files
// that went, the keys among them, and only what stays as kept.
TEST(Uninstall, AKeptHomeNamesWhatWentFromIt) {
  const std::string cache_kept =
      " \xE2\x80\x94 it holds tosk's cache folder (the daemon's log and partial downloads), which uninstall leaves";
  const std::string foreign_kept = " \xE2\x80\x94 it holds files tosk did not write";
  struct Case {
    const char* name;
    std::vector<const char*> own;
    std::vector<const char*> stays;
    std::string why;
  };
  // When both the cache and a user file stay, the user file's reason is given. With the cache
  // alone, nothing is reported removed, only the kept and closing lines.
  const Case cases[] = {
      {"the cache",
       {"identity.dat", "one-time-prekeys.dat", "inbox/bob/log.dat", "config.dat"},
       {"cache/daemon.log"},
       cache_kept},
      {"a file of the user's", {"signed-prekey.dat", "contacts.dat"}, {"notes.txt"}, foreign_kept},
      {"the cache and a file of the user's", {"identity.dat"}, {"cache/daemon.log", "notes.txt"}, foreign_kept},
      {"the cache alone", {}, {"cache/daemon.log"}, cache_kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const auto dir = home.tosk_home();
    for (const char* f : c.own) touch(dir / f);
    for (const char* f : c.stays) touch(dir / f);
    auto r = uninstall::run(home.env());
    ASSERT_TRUE(r) << r.error().message();
    std::set<std::string> tops;  // the home's entries the files lie in
    // Removal is reported per top-level entry, so inbox/bob/log.dat becomes one line for inbox.
    // The set also fixes the expected order, by full path.
    for (const char* f : c.own) tops.insert((dir / fs::path(f).begin()->string()).string());
    std::vector<std::string> want;
    for (const auto& t : tops) want.push_back("removed " + t);
    // One kept line names the home, with the reason chosen by what stays in it.
    want.push_back("kept " + dir.string() + c.why);
    want.emplace_back("tosk uninstalled");
    EXPECT_EQ(lines_of(*r), want);
    for (const auto& t : tops) EXPECT_FALSE(fs::exists(t)) << t;
    for (const char* f : c.stays) EXPECT_TRUE(fs::exists(dir / f)) << f;
  }
}

// A running daemon holds its keys in memory and would write them back: the
// home is left whole while it runs, and goes once it stopped.
TEST(Uninstall, RefusesWhileADaemonHoldsTheHome) {
  TempHome home;
  for (const char* own : {"identity.dat", "one-time-prekeys.dat", "daemon.lock"}) touch(home.tosk_home() / own);
  touch(home.root() / ".local/bin/tosk");
  // An exclusive non-blocking flock on daemon.lock stands for a running daemon. Uninstall must see
  // the lock held and stop before touching anything, the binary included.
  const int held = ::open((home.tosk_home() / "daemon.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  auto r = uninstall::run(home.env());
  ASSERT_FALSE(r);
  // The refusal carries the code refused and points to tosk shutdown.
  EXPECT_EQ(r.error().code(), "refused");
  EXPECT_NE(r.error().message().find("tosk shutdown"), std::string::npos) << r.error().message();
  for (const char* own : {"identity.dat", "one-time-prekeys.dat", "daemon.lock"})
    EXPECT_TRUE(fs::exists(home.tosk_home() / own)) << own;
  EXPECT_TRUE(fs::exists(home.root() / ".local/bin/tosk"));

  ::close(held);
  // Closing the descriptor released the lock, so the same call now removes the home.
  r = uninstall::run(home.env());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fs::exists(home.tosk_home()));
}

TEST(Uninstall, RefusesWithoutASafeHome) {
  TempHome home;
  touch(home.root() / "config.dat");
  touch(home.root() / ".local/bin/tosk");
  const std::string h = home.root().string();
  // Each case points TOSK_HOME at HOME itself, at its parent or at /, or leaves HOME missing or
  // empty. Every case must refuse before config.dat in the home root or the binary is removed.
  const tosk_config::Env::Vars cases[] = {
      {{"TOSK_HOME", h}},
      {{"HOME", ""}, {"TOSK_HOME", h}},
      {{"HOME", h}, {"TOSK_HOME", h}},
      {{"HOME", h}, {"TOSK_HOME", home.root().parent_path().string()}},
      {{"HOME", h}, {"TOSK_HOME", "/"}},
  };
  for (const auto& vars : cases) {
    SCOPED_TRACE(vars.contains("TOSK_HOME") ? vars.at("TOSK_HOME") : "");
    EXPECT_FALSE(uninstall::run(tosk_config::Env::fixed(vars)));
    EXPECT_TRUE(fs::exists(home.root() / "config.dat"));
    EXPECT_TRUE(fs::exists(home.root() / ".local/bin/tosk"));
  }
}

TEST(Config, BinaryWithoutATerminal) {
  TempHome home;
  auto r = config::run(ctx::Format::binary, home.env());
  ASSERT_TRUE(r);
  // With a fresh home, the binary dump is the encoding of a default Config.
  EXPECT_EQ(std::get<report::BinaryBytes>(*r).bytes, tosk_protocol::encode(tosk_config::Config{}));
}

TEST(Config, RedirectedStdinIsRefused) {
  // The refusal can only be observed when a standard stream is not a terminal, so fully
  // interactive runs skip.
  if (::isatty(0) == 1 && ::isatty(1) == 1) GTEST_SKIP() << "test needs redirected standard streams";
  TempHome home;
  const auto touched = home.root() / "f";
  // EDITOR would create a file, so that file's absence proves the editor never ran.
  auto r = config::run(ctx::Format::human, home.env({{"EDITOR", "touch " + touched.string()}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "config editing requires an interactive terminal");
  EXPECT_FALSE(fs::exists(touched));
}

// Runs `config::run` in a child whose standard input and output are a
// pseudo-terminal; the error message it ended with.
std::string config_on_a_terminal(const tosk_config::Env& env) {
  int master = -1, slave = -1;
  // Setup failures return a text no test expects, so they show up as assertion mismatches.
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  // The child puts the pty's slave end on stdin and stdout, runs the verb and writes ok or its
  // error to the pipe. It leaves with _exit, so no atexit handler or inherited stdio buffer of the
  // test process runs a second time.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    auto r = config::run(ctx::Format::human, env);
    const std::string msg = r ? std::string("ok") : r.error().message();
    (void)!::write(out[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(slave);
  // The parent closed its write end, so read reaches EOF once the child is gone. The loop gathers
  // the whole message across short reads.
  std::string msg;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  return msg;
}

TEST(Config, EditorOnATerminal) {
  TempHome home;
  const auto seen = home.root() / "seen";
  const auto editor = home.root() / "editor";
  // The stub editor records its argument count, the path it got and the octal modes of that file
  // and its folder. It then exits with STUB_STATUS, or 0 when that is unset.
  touch(editor, "#!/bin/sh\n{ echo \"$#\"; echo \"$1\"; stat -c %a \"$1\" \"$(dirname \"$1\")\"; } > " +
                    seen.string() + "\nexit ${STUB_STATUS:-0}\n");
  fs::permissions(editor, fs::perms::owner_all);
  // VISUAL is /bin/false, yet the stub runs, so EDITOR is the one used here.
  auto msg = config_on_a_terminal(home.env({{"EDITOR", editor.string()}, {"VISUAL", "/bin/false"}}));
  // A successful editor that left the file untouched still ends in this error.
  EXPECT_EQ(msg,
            "config editing is not supported for binary format; tosk config -o binary to dump, or tosk setup to "
            "configure interactively");
  std::ifstream in(seen);
  std::string argc, path, file_mode, dir_mode;
  std::getline(in, argc);
  std::getline(in, path);
  std::getline(in, file_mode);
  std::getline(in, dir_mode);
  // The editor got one argument, a 600 file in a 700 folder, and both are gone afterwards.
  EXPECT_EQ(argc, "1");
  EXPECT_EQ(file_mode, "600");
  EXPECT_EQ(dir_mode, "700");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(fs::path(path).parent_path()));

  // A failing editor: the error, and nothing left behind either.
  fs::remove(seen);
  // An exit status of 3 yields the editor error, and the temporary folder is still removed.
  touch(editor, "#!/bin/sh\necho \"$1\" > " + seen.string() + "\nexit 3\n");
  fs::permissions(editor, fs::perms::owner_all);
  EXPECT_EQ(config_on_a_terminal(home.env({{"EDITOR", editor.string()}})), "editor exited with error");
  std::ifstream again(seen);
  std::getline(again, path);
  EXPECT_FALSE(path.empty());
  EXPECT_FALSE(fs::exists(fs::path(path).parent_path()));

  // The editor is one program name: a shell line runs nothing.
  const auto planted = home.root() / "f";
  // EDITOR is taken as one program name, so the semicolon is never interpreted and the planted
  // file never appears.
  const auto bad = config_on_a_terminal(home.env({{"EDITOR", "x; touch " + planted.string()}}));
  EXPECT_TRUE(bad.starts_with("failed to open x; touch ")) << bad;
  EXPECT_FALSE(fs::exists(planted));
}

TEST(Hosts, DisableEnableTable) {
  TempHome home;
  const auto env = home.env();
  using Cmd = grammar::HostsCommand;
  struct Step {
    Cmd cmd;
    std::vector<std::string> lines;
    std::vector<std::string> stored;
  };
  // The steps share one home, each building on the stored list the one before left. Names fold to
  // lowercase, repeats within one command count once, the list keeps disable order, and a host
  // already in the requested state reports no change.
  const Step steps[] = {
      {grammar::hosts::Disable{{"Claude"}}, {"disabled claude"}, {"claude"}},
      {grammar::hosts::Disable{{"claude"}}, {"already disabled \xE2\x80\x94 no change"}, {"claude"}},
      {grammar::hosts::Disable{{"cursor", "CODEX", "codex"}}, {"disabled cursor", "disabled codex"},
       {"claude", "cursor", "codex"}},
      {grammar::hosts::Enable{{"CURSOR"}}, {"enabled cursor"}, {"claude", "codex"}},
      {grammar::hosts::Enable{{"hermes"}}, {"already enabled \xE2\x80\x94 no change"}, {"claude", "codex"}},
  };
  for (const auto& s : steps) {
    auto r = hosts::run(s.cmd, env);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(lines_of(*r), s.lines);
    EXPECT_EQ(tosk_config::Config::load_or_default(env).disabled_hosts, s.stored);
  }
  // One unknown name fails the whole command, so the valid first name is not disabled either and
  // the stored list stays as it was.
  auto bad = hosts::run(Cmd{grammar::hosts::Disable{{"hermes", "nope"}}}, env);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "unknown host \"nope\" \xE2\x80\x94 known hosts: hermes, claude, cursor, codex, opencode");
  EXPECT_EQ(tosk_config::Config::load_or_default(env).disabled_hosts, (std::vector<std::string>{"claude", "codex"}));
}

TEST(Hosts, EnableRemovesEveryCase) {
  TempHome home;
  const auto env = home.env();
  auto cfg = tosk_config::Config{};
  // The list is stored with mixed-case duplicates. Enabling drops every spelling of the name and
  // reports it once.
  cfg.set_disabled_hosts({"CLAUDE", "hermes", "claude"});
  ASSERT_TRUE(cfg.save(env));
  auto r = hosts::run(grammar::HostsCommand{grammar::hosts::Enable{{"claude"}}}, env);
  ASSERT_TRUE(r);
  EXPECT_EQ(lines_of(*r), std::vector<std::string>{"enabled claude"});
  EXPECT_EQ(tosk_config::Config::load_or_default(env).disabled_hosts, std::vector<std::string>{"hermes"});
}

TEST(Hosts, ListStates) {
  TempHome home;
  // A folder in HOME marks a host installed, and disabled takes precedence over installed. Rows
  // follow the fixed host order of the unknown-host message, padded to one column.
  fs::create_directories(home.root() / ".claude");
  fs::create_directories(home.root() / ".cursor");
  const auto env = home.env();
  ASSERT_TRUE(hosts::run(grammar::HostsCommand{grammar::hosts::Disable{{"cursor"}}}, env));
  auto r = hosts::run(std::nullopt, env);
  ASSERT_TRUE(r);
  EXPECT_EQ(lines_of(*r), (std::vector<std::string>{"hermes       not installed", "claude       active",
                                                    "cursor       disabled", "codex        not installed",
                                                    "opencode     not installed"}));
}

}  // namespace
}  // namespace tosk_cli::lifecycle
