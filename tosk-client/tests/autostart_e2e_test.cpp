// The real `tosk` starting (or refusing to start) the real daemon in the
// background, and stopping it: the status round trip after an automatic
// start, the log it leaves, TOSK_NO_SPAWN, a daemon that never becomes
// ready, and what `shutdown` calls a running daemon.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "daemon_client.h"
#include "daemon_process.h"
#include "file_text.h"
#include "spawned_daemons.h"
#include "standin_process.h"

namespace tosk_test::autostart {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

const std::string connect_hint = " — is `tosk run` running? (`tosk daemon` is an alias)";

Env spawning_env(const World& w) {
  auto env = w.env();
  env.erase("TOSK_NO_SPAWN");
  return env;
}

TEST(AutoStart, StatusStartsOneDaemonAndShutdownStopsIt) {
  World w;
  const StopsDaemons cleanup(w.socket());
  const UmaskScope open_umask(0);
  const Env env = spawning_env(w);
  const fs::path log = w.home() / "cache" / "daemon.log";

  const auto first = run_tosk(env, {"status"});
  ASSERT_EQ(first.code, 0) << first.err;
  const std::regex shape("nick: [^\n]*\nfingerprint: [0-9a-f]{8}…\nrelay: [^\n]*\nfocus: [^\n]*\nrooms: [^\n]*\n");
  EXPECT_TRUE(std::regex_match(first.out, shape)) << first.out;
  EXPECT_EQ(file_mode(log), 0600u);
  EXPECT_EQ(count_of(read_text(log), "tosk daemon ready"), 1u) << read_text(log);

  const auto second = run_tosk(env, {"status"});
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_TRUE(std::regex_match(second.out, shape)) << second.out;
  EXPECT_EQ(count_of(read_text(log), "tosk daemon ready"), 1u) << read_text(log);

  const auto stop = run_tosk(env, {"shutdown"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_EQ(stop.out, "daemon shutdown requested\n");
  ASSERT_TRUE(wait_gone(w.socket()));

  const auto again = run_tosk(env, {"shutdown"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "no daemon running\n");
  const auto json = run_tosk(env, {"-o", "json", "shutdown"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out, R"({"lines":["no daemon running"],"ok":true})"
                      "\n");
  // `shutdown` started nothing.
  EXPECT_FALSE(fs::exists(w.socket()));
  EXPECT_EQ(count_of(read_text(log), "tosk daemon ready"), 1u);
}

TEST(AutoStart, NoSpawnRefusesEvenWhenEmpty) {
  for (const std::string value : {"1", ""}) {
    World w;
    const StopsDaemons cleanup(w.socket());
    auto env = w.env();
    env["TOSK_NO_SPAWN"] = value;
    const std::string message =
        "no tosk daemon running at " + w.socket().string() + " (TOSK_NO_SPAWN set; not auto-spawning)";

    const auto human = run_tosk(env, {"status"});
    EXPECT_EQ(human.code, 1);
    EXPECT_EQ(human.out, "");
    EXPECT_EQ(human.err, "Error: " + message + "\n");
    const auto json = run_tosk(env, {"-o", "json", "status"});
    EXPECT_EQ(json.code, 1);
    EXPECT_EQ(json.out, R"({"error":{"code":1,"kind":null,"message":")" + message + "\"}}\n");

    const std::string offline_lines[] = {"nick:    anon", "daemon:  (not running — commands will auto-start it)",
                                         "rooms:   —", "bbs:     —"};
    const auto bare = run_tosk(env, {});
    EXPECT_EQ(bare.code, 0) << bare.err;
    std::string want;
    for (const auto& line : offline_lines) want += line + "\n";
    EXPECT_EQ(bare.out, want);
    const auto bare_json = run_tosk(env, {"-o", "json"});
    EXPECT_EQ(bare_json.code, 0);
    std::string json_want = R"({"lines":[)";
    for (const auto& line : offline_lines) json_want += "\"" + line + "\",";
    json_want.back() = ']';
    EXPECT_EQ(bare_json.out, json_want + R"(,"ok":true})" + "\n");

    EXPECT_FALSE(fs::exists(w.socket()));
    EXPECT_FALSE(fs::exists(w.home() / "cache" / "daemon.log"));
  }
}

// The daemon refuses a plain ws:// relay without the insecure switch and
// ends before it binds: the client says so at once, with the daemon's own
// error, well before the ready wait runs out.
TEST(AutoStart, ADaemonThatExitsBeforeReadyEndsTheWaitWithItsError) {
  struct Case {
    std::string name;
    bool tosk_home_elsewhere;
    std::string log_shown;  // empty: $TOSK_HOME/cache/daemon.log
  };
  const std::string refusal =
      "refusing to use \"ws://127.0.0.1:9/ws\": the relay token rides this connection, so it must be wss:// or "
      "https://. Set TOSK_INSECURE_TRANSPORT=1 to override (test harnesses only — it puts your credentials in the "
      "clear)";
  const Case cases[] = {
      {"TOSK_HOME outside HOME", true, ""},
      {"default cache folder", false, "~/.cache/tosk/daemon.log"},
  };
  for (const auto& c : cases) {
    World w;
    const StopsDaemons cleanup(w.socket());
    Env env = spawning_env(w);
    env["TOSK_SERVER"] = "ws://127.0.0.1:9/ws";
    env["TOSK_DAEMON_READY_SECS"] = "120";
    std::string log_shown = c.log_shown;
    if (c.tosk_home_elsewhere) {
      fs::create_directories(w.root() / "other-home");
      env["HOME"] = (w.root() / "other-home").string();
      log_shown = (w.home() / "cache" / "daemon.log").string();
    } else {
      env.erase("TOSK_HOME");
    }
    const auto started = std::chrono::steady_clock::now();
    const auto r = run_tosk(env, {"status"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << c.name;
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: auto-spawned tosk daemon exited before it was ready (exit code 1): " + refusal +
                         "; see " + log_shown + "\n")
        << c.name;
  }
}

TEST(AutoStart, ShutdownCallsAStaleSocketStoppedButNotAnUnreachableDaemon) {
  World w;
  const StopsDaemons cleanup(w.socket());
  {
    Process daemon({exe, "run"}, w.env());
    ASSERT_TRUE(daemon.wait_for_stdout("tosk daemon ready")) << daemon.err();

    if (::geteuid() == 0 && ::access("/usr/sbin/runuser", X_OK) == 0) {
      // Another user cannot reach the socket: that is an error, not a stopped daemon.
      std::vector<std::string> words = {"/usr/sbin/runuser", "-u", "nobody", "--", exe, "shutdown"};
      Process as_nobody(words, w.env());
      const auto code = as_nobody.wait_exit(30s);
      ASSERT_TRUE(code);
      EXPECT_EQ(*code, 1) << as_nobody.out();
      EXPECT_EQ(as_nobody.out(), "");
      EXPECT_EQ(as_nobody.err(), "Error: could not connect to tosk daemon at " + w.socket().string() + connect_hint +
                                     ": Permission denied\n");
      EXPECT_TRUE(fs::exists(w.socket()));
    } else {
      std::printf("the unreachable-daemon case needs root and runuser; skipped\n");
    }

    // Killed outright, the daemon leaves its socket file behind.
    daemon.signal(SIGKILL);
    ASSERT_TRUE(daemon.wait_exit());
  }
  ASSERT_TRUE(fs::exists(w.socket()));
  const auto stale = run_tosk(w.env(), {"shutdown"});
  EXPECT_EQ(stale.code, 0) << stale.err;
  EXPECT_EQ(stale.out, "no daemon running\n");
}

// Two homes of one user, each signed in under its own nick: every command
// reaches the daemon of its own home, which the command itself starts.
TEST(AutoStart, TwoHomesOfOneUserEachStartAndReachTheirOwnDaemon) {
  StandIn relay;
  World w;
  struct Profile {
    std::string nick;
    fs::path home;
    Env env;
  };
  std::vector<Profile> profiles;
  for (const std::string nick : {"dan1", "dan2"}) {
    Env env = spawning_env(w);
    const fs::path home = w.root() / ("t-" + nick);
    env.erase("TOSK_SOCKET");
    env["TOSK_HOME"] = home.string();
    env["TOSK_SERVER"] = relay.ws_url();
    env["TOSK_INSECURE_TRANSPORT"] = "1";
    env["TOSK_RELAY_TOKEN"] = "tok-" + nick;
    profiles.push_back({nick, home, std::move(env)});
  }
  const StopsDaemons first(profiles[0].home / "cache" / "daemon.sock");
  const StopsDaemons second(profiles[1].home / "cache" / "daemon.sock");

  for (const auto& p : profiles) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    Outcome st = run_tosk(p.env, {"status"});
    while (st.out.find("auth: ok") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
      st = run_tosk(p.env, {"status"});
    }
    EXPECT_EQ(st.code, 0) << st.err;
    EXPECT_EQ(st.out.rfind("nick: " + p.nick + " ", 0), 0u) << st.out;
    EXPECT_TRUE(fs::exists(p.home / "identity.dat")) << p.nick;
    EXPECT_TRUE(fs::exists(p.home / "cache" / "daemon.sock")) << p.nick;
  }
  EXPECT_FALSE(fs::exists(w.root() / ".cache" / "tosk" / "daemon.sock"));
  for (const char* nick : {"dan1", "dan2"}) EXPECT_TRUE(relay.prekeys_published(nick)) << nick;

  // A message written in the second home comes from the second nick.
  const auto sent = run_tosk(profiles[1].env, {"dm", "dan1", "from the second home"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  const auto got = run_tosk(profiles[0].env, {"wait", "--wait", "20"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_NE(got.out.find("dan2: from the second home"), std::string::npos) << got.out;

  for (const auto& p : profiles) {
    EXPECT_EQ(run_tosk(p.env, {"shutdown"}).out, "daemon shutdown requested\n") << p.nick;
    EXPECT_TRUE(wait_gone(p.home / "cache" / "daemon.sock")) << p.nick;
  }
}

// The line of `tosk status` for a policy file holding "agents" at the top
// level, a member the format does not know.
std::string misspelt_agents_line(const fs::path& policy) {
  return "policy: " + policy.string() +
         " has members the policy format does not know, which count for nothing: \"agents\" at the top level (the "
         "daemon reads the file when it starts; its format is in the README, \"Consent policy\")\n";
}

// A policy file that locks the user out: each refusal names the file and
// what it holds that counts for nothing, says the file is read at start and
// how to stop the daemon when `tosk shutdown` is refused too; stopped so,
// the mended file lets the user back in.
TEST(AutoStart, APolicyFileThatLocksTheUserOutSaysHowToGetBackIn) {
  World w;
  const StopsDaemons cleanup(w.socket());
  const Env env = spawning_env(w);
  const fs::path policy = w.home() / "policy.json";
  fs::create_directories(w.home());
  std::ofstream(policy) << R"({"agents":{"mcp":{"send.dm":"deny"}}})";

  const auto status = run_tosk(env, {"status"});
  EXPECT_EQ(status.code, 5) << status.out;
  for (const std::string& part : std::vector<std::string>{"capability read denied by " + policy.string(),
                                                           "\"agents\" at the top level",
        "The daemon reads that file when it starts", "`tosk shutdown` is refused too, so stop it with `kill "}) {
    EXPECT_NE(status.err.find(part), std::string::npos) << part << "\n" << status.err;
  }
  const auto shutdown = run_tosk(env, {"shutdown"});
  EXPECT_EQ(shutdown.code, 5);
  std::smatch pid;
  ASSERT_TRUE(std::regex_search(shutdown.err, pid, std::regex("`kill ([0-9]+)`"))) << shutdown.err;
  const std::string log = read_text(w.home() / "cache" / "daemon.log");
  EXPECT_NE(log.find("policy file has members the policy format does not know"), std::string::npos) << log;

  // The way out the refusal gave, then the mended file.
  ASSERT_EQ(::kill(std::stoi(pid[1]), SIGTERM), 0);
  ASSERT_TRUE(wait_gone(w.socket()));
  std::ofstream(policy) << R"({"default":{"allow":["*"]},"agents":{"mcp":{"deny":["send.dm"]}}})";
  const auto mended = run_tosk(env, {"status"});
  EXPECT_EQ(mended.code, 0) << mended.err;
  EXPECT_NE(mended.out.find(misspelt_agents_line(policy)), std::string::npos) << mended.out;
  EXPECT_EQ(run_tosk(env, {"shutdown"}).code, 0);
}

// `tosk status` says what the running daemon enforces: the policy it read
// at its start, not the file as edited since.
TEST(AutoStart, StatusShowsThePolicyTheDaemonEnforcesNotTheFileEditedSince) {
  World w;
  const StopsDaemons cleanup(w.socket());
  const Env env = spawning_env(w);
  const fs::path policy = w.home() / "policy.json";
  fs::create_directories(w.home());
  const std::string misspelt_line = misspelt_agents_line(policy);
  std::ofstream(policy) << R"({"default":{"allow":["*"]},"agents":{"mcp":{"deny":["send.dm"]}}})";
  const auto started = run_tosk(env, {"status"});
  ASSERT_EQ(started.code, 0) << started.err;
  EXPECT_NE(started.out.find(misspelt_line), std::string::npos) << started.out;

  // Mended on disk, the running daemon still enforces what it read.
  std::ofstream(policy) << R"({"default":{"allow":["*"]}})";
  const auto mended = run_tosk(env, {"status"});
  ASSERT_EQ(mended.code, 0) << mended.err;
  EXPECT_NE(mended.out.find(misspelt_line), std::string::npos) << mended.out;

  // Restarted, it reads the mended file; a new misspelling waits for the next start.
  ASSERT_EQ(run_tosk(env, {"shutdown"}).code, 0);
  ASSERT_TRUE(wait_gone(w.socket()));
  const auto restarted = run_tosk(env, {"status"});
  ASSERT_EQ(restarted.code, 0) << restarted.err;
  std::ofstream(policy) << R"({"default":{"allow":["*"]},"agents":{}})";
  const auto edited = run_tosk(env, {"status"});
  ASSERT_EQ(edited.code, 0) << edited.err;
  for (const auto* out : {&restarted.out, &edited.out}) {
    EXPECT_EQ(out->find("policy:"), std::string::npos) << *out;
  }
  EXPECT_EQ(run_tosk(env, {"shutdown"}).code, 0);
}

}  // namespace
}  // namespace tosk_test::autostart
