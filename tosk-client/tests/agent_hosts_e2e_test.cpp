// The daemon's agent-host sync (at start-up and after `prefs_set`) and its
// door-policy commands, through real `tosk run` processes.
#include <gtest/gtest.h>

#include "daemon_process.h"
#include "file_text.h"
#include "relay_daemon.h"
#include "standin_process.h"
#include "tosk_config/config.h"

namespace tosk_test {
namespace {

using namespace std::chrono_literals;
namespace c = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;

// The five host folders the start-up test creates; the sync logs one "synced agent skill" line per
// host, which is why the waits below look for five.
const char* const host_folders[] = {".hermes", ".claude", ".cursor", ".codex", ".config/opencode"};

// Waits until `text` shows up `n` times in the daemon's log.
bool wait_for_log(Process& p, const std::string& text, std::size_t n, std::chrono::milliseconds limit = 20s) {
  // count_of runs over all stderr read so far, so `n` is a running total since the process
  // started, not a count of lines new since this call.
  return p.wait_for_stderr([&](const std::string& log) { return count_of(log, text) >= n; }, limit);
}

// Writes agent_events into the config file the daemon reads at its next start, with HOME and
// TOSK_HOME taken from the world so that it is the same file; an ASSERT here returns only from
// this helper, not from the calling test.
void set_agent_events(const World& w, bool on) {
  const tosk_config::Env env({{"HOME", w.root().string()}, {"TOSK_HOME", w.home().string()}});
  auto cfg = tosk_config::Config::load_or_default(env);
  cfg.agent_events = on;
  ASSERT_TRUE(cfg.save(env));
}

TEST(AgentHostSync, StartUpSyncsEveryPresentHostAndFollowsTheSetting) {
  World w;
  for (const auto* d : host_folders) fs::create_directories(w.root() / d);
  // With events on, hermes gets two drops and the other four hosts one each, as the log lines
  // below check.
  set_agent_events(w, true);
  const fs::path claude = w.root() / ".claude/skills/tosk";
  const fs::path hermes_plugin = w.root() / ".hermes/plugins/tosk";
  {
    // Scoped so that the first daemon has exited before the setting is flipped and a second daemon
    // starts on the same home.
    Process p({exe, "run"}, w.env());
    ASSERT_TRUE(p.wait_for_stdout("tosk daemon ready")) << p.err();
    // Waiting for the fifth sync line means every host has finished before any file is checked.
    ASSERT_TRUE(wait_for_log(p, "synced agent skill", 5)) << p.err();
    EXPECT_NE(p.err().find("synced agent skill, host=hermes, drops=2"), std::string::npos) << p.err();
    for (const auto* h : {"claude", "cursor", "codex", "opencode"}) {
      EXPECT_NE(p.err().find(std::string("synced agent skill, host=") + h + ", drops=1"), std::string::npos) << h;
    }
    for (const auto& f : {claude / "SKILL.md", claude / ".claude-plugin/plugin.json", claude / "hooks/hooks.json",
                          claude / "monitors/monitors.json", hermes_plugin / "plugin.yaml",
                          hermes_plugin / "__init__.py", hermes_plugin / "lifecycle.py",
                          w.root() / ".hermes/skills/tosk/SKILL.md", w.root() / ".cursor/skills-cursor/tosk/SKILL.md",
                          w.root() / ".codex/skills/tosk/SKILL.md", w.root() / ".config/opencode/agents/tosk/AGENTS.md"}) {
      EXPECT_TRUE(fs::is_regular_file(f)) << f;
    }
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
  }

  // With events off, the second start removes the hooks, monitors and hermes plugin that the first
  // start wrote, while each SKILL.md stays.
  set_agent_events(w, false);
  Process p({exe, "run"}, w.env());
  ASSERT_TRUE(p.wait_for_stdout("tosk daemon ready")) << p.err();
  ASSERT_TRUE(wait_for_log(p, "synced agent skill", 5)) << p.err();
  EXPECT_FALSE(fs::exists(claude / "hooks"));
  EXPECT_FALSE(fs::exists(claude / "monitors"));
  EXPECT_FALSE(fs::exists(hermes_plugin));
  EXPECT_TRUE(fs::is_regular_file(claude / "SKILL.md"));
  EXPECT_TRUE(fs::is_regular_file(w.root() / ".hermes/skills/tosk/SKILL.md"));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

TEST(AgentHostSync, ABlockedHostIsLoggedAndTheDaemonServes) {
  World w;
  // A plain file where codex's skills folder would go makes the create fail for that host alone.
  fs::create_directories(w.root() / ".codex");
  std::ofstream(w.root() / ".codex/skills") << "a plain file";
  Process p({exe, "run"}, w.env());
  ASSERT_TRUE(p.wait_for_stdout("tosk daemon ready")) << p.err();
  ASSERT_TRUE(wait_for_log(p, "agent skill sync failed", 1)) << p.err();
  EXPECT_NE(p.err().find("[WARN] agent skill sync failed, host=codex, error=create "), std::string::npos) << p.err();
  // After the failed sync the daemon must still answer a Status request over its socket.
  auto cl = tosk_ipc::IpcClient::open(w.socket().string(), tosk_ipc::ClientIdentity{std::nullopt, "tosk"},
                                      tosk_ipc::testing::env_of(w.env()));
  ASSERT_TRUE(cl) << cl.error().message();
  auto st = cl->request_deadline(c::Status{}, 5s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->get_if<resp::Status>());
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

TEST(AgentHostSync, TurningEventsOnSyncsWithoutARestart) {
  StandIn relay;
  Daemon d(relay.ws_url(), "alice");
  // The .claude folder appears only after the daemon has started, so the hook and monitor files
  // can only come from the sync that the PrefsSet below triggers.
  fs::create_directories(d.world.root() / ".claude");
  const fs::path hooks = d.world.root() / ".claude/skills/tosk/hooks/hooks.json";
  const fs::path monitors = d.world.root() / ".claude/skills/tosk/monitors/monitors.json";
  auto cl = d.client();
  // Only the fourth member of the PrefsSet is given, as true; the other three are left unset.
  auto r = cl.request_deadline(c::PrefsSet{{std::nullopt, std::nullopt, std::nullopt, true}}, 5s);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->get_if<resp::PrefsSet>());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The sync runs on after the answer: wait for its last file.
  while (!fs::exists(monitors) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fs::exists(monitors));
  EXPECT_TRUE(fs::exists(hooks));
}

TEST(DoorPolicy, TheDaemonAsksTheRelaysQuietRouteWithItsToken) {
  StandIn relay;
  ASSERT_TRUE(relay.control(R"(answer GET /auth/nick/quiet 200 {"quiet":{"alice":{"dm":"contacts"}}})"));
  Daemon d(relay.ws_url(), "alice");
  ASSERT_TRUE(d.signed_in()) << d.proc->err();
  auto cl = d.client();
  auto r = cl.request_deadline(c::QuietPolicyGet{}, 15s);
  ASSERT_TRUE(r) << r.error().message();
  const auto* q = r->get_if<resp::QuietPolicy>();
  ASSERT_TRUE(q) << d.proc->err();
  ASSERT_EQ(q->nicks.size(), 1u);
  EXPECT_EQ(q->nicks[0], (tosk_protocol::NickQuiet{"alice", "contacts", "open", "open", "public"}));
  auto req = relay.wait_event([](const nlohmann::json& j) { return j.value("ev", "") == "http"; });
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)["method"], "GET");
  EXPECT_EQ((*req)["path"], "/auth/nick/quiet");
  bool bearer = false;
  for (const auto& h : (*req)["headers"]) bearer |= h[1] == "Bearer tok-alice";
  EXPECT_TRUE(bearer) << req->dump();
}

}  // namespace
}  // namespace tosk_test
