/*
 * Checks the host table HOSTS and how each host's drops are installed, removed and kept in step
 * with the settings. install(events, env) writes a host's drops, or takes its event-only files
 * away when events are off, and returns one path per drop. sync_present_hosts calls it for each
 * host whose folder exists and that is not disabled, using agent_events from the saved config. A
 * .tosk-written record holds a Blake3 digest per written file. A later install uses it to replace
 * its own older output silently and to keep user edits as .bak, .bak-1 and so on.
 */
#include "tosk_platform/plugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "plugin/assets.h"
#include "python_run.h"
#include "tosk_config/config.h"
#include "tosk_config/testing/temp_home.h"
#include "tosk_protocol/cmd_rules.h"
#include "tosk_protocol/crypto/blake3.h"
#include "tosk_protocol/hex.h"

namespace tosk_platform::plugin {
namespace {

using tosk_config::testing::TempHome;
using Paths = std::set<std::string>;

// This is the record file's name; files_under leaves it out unless asked to include it.
constexpr std::string_view record = ".tosk-written";

// Every file (and symlink) under `root`, relative to it; the write records
// are left out unless asked for.
Paths files_under(const fs::path& root, bool with_records = false) {
  Paths out;
  std::error_code ec;
  // The error_code overloads end the walk quietly at the first error instead of throwing, so a
  // missing root gives an empty set.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // Real folders are skipped, but a symlink to a folder is listed like a file.
    if (it->is_directory() && !it->is_symlink()) continue;
    if (!with_records && it->path().filename() == record) continue;
    out.insert(fs::relative(it->path(), root).string());
  }
  return out;
}

std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Only the two fields are changed on top of whatever was saved before. An ASSERT failure here
// returns from this helper alone, but the test is still marked failed.
void save_settings(const Env& env, bool agent_events, std::vector<std::string> disabled = {}) {
  tosk_config::Config cfg = tosk_config::Config::load_or_default(env);
  cfg.agent_events = agent_events;
  cfg.disabled_hosts = std::move(disabled);
  ASSERT_TRUE(cfg.save(env));
}

// An unknown name throws, so a misspelt host fails the test loudly.
const Host& host(std::string_view name) {
  for (const auto& h : HOSTS) {
    if (h.name == name) return h;
  }
  throw std::runtime_error("no such host");
}

// Together, the inode and the nanosecond mtime show whether a file was replaced, which gives a new
// inode, or rewritten in place, which gives a new mtime.
struct InodeStamp {
  ino_t ino;
  std::int64_t mtime_ns;
  friend bool operator==(const InodeStamp&, const InodeStamp&) = default;
};
InodeStamp stamp(const fs::path& p) {
  // lstat stamps a symlink itself rather than its target. Its result is not checked, so a missing
  // path gives an all-zero stamp.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

TEST(Plugin, TableOrderAndDestinations) {
  std::vector<std::string_view> names;
  for (const auto& h : HOSTS) names.push_back(h.name);
  // The table's order is also the order in which sync results come back.
  EXPECT_EQ(names, (std::vector<std::string_view>{"hermes", "claude", "cursor", "codex", "opencode"}));
  TempHome home;
  const auto env = home.env();
  // dest gives the drop's folder, not a file in it; hermes' second drop is the plugin folder.
  EXPECT_EQ(*host("hermes").drops[1].dest(env), home.root() / ".hermes/plugins/tosk");
  EXPECT_EQ(*host("opencode").drops[0].dest(env), home.root() / ".config/opencode/agents/tosk");
  // CODEX_SKILLS_DIR replaces the default skills folder, and "tosk" is still appended to it.
  EXPECT_EQ(*host("codex").drops[0].dest(home.env({{"CODEX_SKILLS_DIR", "/x/y"}})), fs::path("/x/y/tosk"));
  // An empty override does not count.
  EXPECT_EQ(*host("codex").drops[0].dest(home.env({{"CODEX_SKILLS_DIR", ""}})), home.root() / ".codex/skills/tosk");
  // An Env with no variables has no HOME, so the destination cannot be resolved and the call
  // returns an error.
  auto none = host("claude").drops[0].dest(Env(Env::Vars{}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "could not resolve home directory");
}

// Per host in a home of its own: events on writes every file, events off
// takes exactly the event files away again.
TEST(Plugin, EachHostInstallsThenRemovesOnlyItsEventFiles) {
  struct Case {
    std::string_view name;
    std::string_view host_dir;
    Paths always;
    Paths events;
  };
  // "always" lists what is written whatever the events setting, and "events" lists what exists
  // only while events are on; only hermes and claude have event files.
  const Case cases[] = {
      {"hermes",
       ".hermes",
       {".hermes/skills/tosk/SKILL.md"},
       {".hermes/plugins/tosk/plugin.yaml", ".hermes/plugins/tosk/__init__.py", ".hermes/plugins/tosk/lifecycle.py"}},
      {"claude",
       ".claude",
       {".claude/skills/tosk/.claude-plugin/plugin.json", ".claude/skills/tosk/SKILL.md"},
       {".claude/skills/tosk/hooks/hooks.json", ".claude/skills/tosk/monitors/monitors.json"}},
      {"cursor", ".cursor", {".cursor/skills-cursor/tosk/SKILL.md"}, {}},
      {"codex", ".codex", {".codex/skills/tosk/SKILL.md"}, {}},
      {"opencode", ".config/opencode", {".config/opencode/agents/tosk/AGENTS.md"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const auto env = home.env();
    // The host's own folder is what makes it present.
    fs::create_directories(home.root() / c.host_dir);
    const Host& h = host(c.name);
    EXPECT_TRUE(h.present(env));

    auto on = h.install(true, env);
    ASSERT_TRUE(on) << on.error().message();
    EXPECT_EQ(on->size(), h.drops.size());
    Paths all = c.always;
    all.insert(c.events.begin(), c.events.end());
    EXPECT_EQ(files_under(home.root()), all);

    auto off = h.install(false, env);
    ASSERT_TRUE(off) << off.error().message();
    EXPECT_EQ(files_under(home.root()), c.always);
    // No folder of the pump is left behind.
    EXPECT_FALSE(fs::exists(home.root() / ".claude/skills/tosk/hooks"));
    EXPECT_FALSE(fs::exists(home.root() / ".hermes/plugins/tosk"));
  }
}

// What was written parses as what it claims to be, and the guide is the
// same everywhere.
TEST(Plugin, WrittenFilesParseInPython) {
  TempHome home;
  const auto env = home.env();
  for (const auto* d : {".hermes", ".claude", ".cursor", ".codex", ".config/opencode"}) fs::create_directories(home.root() / d);
  // Events are on, so the hooks, monitors and plugin modules exist and can be checked.
  save_settings(env, true);
  for (const auto& e : sync_present_hosts(env)) ASSERT_TRUE(e.result) << e.host << ": " << e.result.error().message();

  // The script checks plugin.json's exact keys, values and trailing newline. It checks that
  // hooks.json and monitors.json equal Python's json.dumps with indent 2 byte for byte, at 242 and
  // 244 bytes with no final newline. It also checks plugin.yaml's fields and that both Python
  // modules parse. Finally it checks that all five guides are byte-identical and begin with a
  // Markdown heading rather than a front-matter block. Running it needs the yaml module.
  const std::string script = R"PY(
import ast, json, os, sys, yaml
home = sys.argv[1]
def p(*parts): return os.path.join(home, *parts)
def raw(path): return open(path, "rb").read()
claude = p(".claude", "skills", "tosk")
pj = json.loads(raw(os.path.join(claude, ".claude-plugin", "plugin.json")))
assert set(pj) == {"name", "description", "version", "author", "homepage", "experimental"}, pj
assert pj["name"] == "tosk" and pj["version"] == "0.1.0", pj
assert set(pj["author"]) == {"name", "url"}, pj
assert pj["experimental"] == {"monitors": "./monitors/monitors.json"}, pj
assert raw(os.path.join(claude, ".claude-plugin", "plugin.json")).endswith(b"}\n")
hooks = raw(os.path.join(claude, "hooks", "hooks.json"))
monitors = raw(os.path.join(claude, "monitors", "monitors.json"))
want_hooks = {"hooks": {"SessionStart": [{"hooks": [{"type": "command",
    "command": "TOSK_NO_SPAWN=1 tosk wait --consumer claude-code 2>/dev/null || true"}]}]}}
want_monitors = [{"name": "tosk-inbox",
    "command": "TOSK_NO_SPAWN=1 tosk wait --wait 300 --only me --ack --consumer claude-code || [ $? -eq 4 ]",
    "description": "Blocks until someone addresses or mentions you, then returns those messages"}]
assert json.loads(hooks) == want_hooks and len(hooks) == 242, len(hooks)
assert json.loads(monitors) == want_monitors and len(monitors) == 244, len(monitors)
assert hooks == json.dumps(want_hooks, indent=2).encode()
assert monitors == json.dumps(want_monitors, indent=2).encode()
plugins = p(".hermes", "plugins", "tosk")
y = yaml.safe_load(raw(os.path.join(plugins, "plugin.yaml")))
assert y["name"] == "tosk" and y["version"] == "0.1.0" and y["hermes_min_version"] == "0.4", y
assert y["entry"] == "__init__.py" and isinstance(y["description"], str), y
for mod in ("__init__.py", "lifecycle.py"):
    ast.parse(raw(os.path.join(plugins, mod)), mod)
guides = [raw(p(".hermes", "skills", "tosk", "SKILL.md")), raw(os.path.join(claude, "SKILL.md")),
          raw(p(".cursor", "skills-cursor", "tosk", "SKILL.md")), raw(p(".codex", "skills", "tosk", "SKILL.md")),
          raw(p(".config", "opencode", "agents", "tosk", "AGENTS.md"))]
assert all(g == guides[0] for g in guides)
assert guides[0].startswith(b"# ") and not guides[0].startswith(b"---")
print("ok")
)PY";
  auto r = testing::run_python(home.root(), "check.py", script, {home.root().string()});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "ok\n");
}

// Every reader name a packaged file runs `tosk` under is one the inbox
// always keeps a place for: the host runs these commands as written, and
// they cannot read under another name when other readers fill the inbox.
TEST(Plugin, EveryPackagedReaderAlwaysHasAPlace) {
  // The scan reads the embedded asset texts rather than installed files, so it covers events-only
  // files without installing them.
  const std::pair<std::string_view, std::string_view> packaged[] = {{"hooks.json", assets::hooks_json},
                                                                    {"monitors.json", assets::monitors_json},
                                                                    {"__init__.py", assets::init_py},
                                                                    {"lifecycle.py", assets::lifecycle_py}};
  const auto& shipped = tosk_protocol::cmd::shipped_consumers;
  constexpr std::string_view option = "--consumer";
  std::size_t found = 0;
  for (const auto& [file, text] : packaged) {
    // Each occurrence of --consumer is scanned. Spaces, '=', quotes and commas after it are
    // skipped, and the name runs to the next space, quote, comma or newline. For example,
    // `--consumer claude-code 2>` yields "claude-code", and Python's `"--consumer", "x"` yields x.
    for (auto at = text.find(option); at != std::string_view::npos; at = text.find(option, at + 1)) {
      auto rest = text.substr(at + option.size());
      // The min keeps remove_prefix in range when nothing but separators follows the option.
      rest.remove_prefix(std::min(rest.find_first_not_of(" =\"',"), rest.size()));
      const auto name = rest.substr(0, rest.find_first_of(" \"',\n"));
      EXPECT_NE(std::find(shipped.begin(), shipped.end(), name), shipped.end()) << file << ": " << name;
      ++found;
    }
  }
  // At least two names must be found, so the check cannot pass with nothing scanned.
  EXPECT_GE(found, 2u) << "the hook and the monitor";
}

TEST(Plugin, SyncFollowsTheSettingsAndTheHostsPresent) {
  TempHome home;
  const auto env = home.env();
  fs::create_directories(home.root() / ".claude");
  const fs::path claude = home.root() / ".claude/skills/tosk";

  // Only .claude exists, so there is one result. With no saved settings, events are off, so only
  // plugin.json and SKILL.md are written, and the result lists the one drop folder.
  auto first = sync_present_hosts(env);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].host, "claude");
  ASSERT_TRUE(first[0].result);
  EXPECT_EQ(*first[0].result, std::vector<fs::path>{claude});
  EXPECT_EQ(files_under(home.root()), (Paths{".claude/skills/tosk/.claude-plugin/plugin.json", ".claude/skills/tosk/SKILL.md"}));

  save_settings(env, true);
  ASSERT_TRUE(sync_present_hosts(env)[0].result);
  EXPECT_TRUE(fs::exists(claude / "hooks/hooks.json"));
  EXPECT_TRUE(fs::exists(claude / "monitors/monitors.json"));

  save_settings(env, false);
  ASSERT_TRUE(sync_present_hosts(env)[0].result);
  EXPECT_FALSE(fs::exists(claude / "hooks"));
  EXPECT_FALSE(fs::exists(claude / "monitors"));
  EXPECT_TRUE(fs::exists(claude / "SKILL.md"));

  // Disabling by "Claude" still matches the host named "claude", so matching ignores case. A
  // disabled host gets no result entry at all, and its event folders stay gone.
  save_settings(env, true, {"Claude"});
  EXPECT_TRUE(sync_present_hosts(env).empty());
  EXPECT_FALSE(fs::exists(claude / "hooks"));
}

TEST(Plugin, HermesWithEventsOffKeepsTheSkillOnly) {
  TempHome home;
  const auto env = home.env();
  fs::create_directories(home.root() / ".hermes");
  ASSERT_TRUE(host("hermes").install(true, env));
  ASSERT_TRUE(fs::exists(home.root() / ".hermes/plugins/tosk/lifecycle.py"));
  auto off = host("hermes").install(false, env);
  ASSERT_TRUE(off);
  // Both drops are reported even though the plugin folder was removed.
  EXPECT_EQ(off->size(), 2u);
  EXPECT_FALSE(fs::exists(home.root() / ".hermes/plugins/tosk"));
  EXPECT_TRUE(fs::exists(home.root() / ".hermes/skills/tosk/SKILL.md"));

  // A file the user put in the plugin folder keeps it (and the folder).
  ASSERT_TRUE(host("hermes").install(true, env));
  write_text(home.root() / ".hermes/plugins/tosk/notes.txt", "mine");
  ASSERT_TRUE(host("hermes").install(false, env));
  // Even with records listed, only the user's file is left: the shipped files and their record
  // went away, and the folder stays because it is not empty.
  EXPECT_EQ(files_under(home.root() / ".hermes/plugins/tosk", true), Paths{"notes.txt"});
}

TEST(Plugin, PresenceRules) {
  TempHome home;
  const fs::path elsewhere = home.root() / "elsewhere";
  // The override alone makes cursor present without a .cursor folder, and its guide goes to
  // <override>/tosk.
  const auto with_cursor = home.env({{"CURSOR_SKILLS_DIR", elsewhere.string()}});
  EXPECT_FALSE(host("cursor").present(home.env()));
  EXPECT_FALSE(any_host_present(home.env()));
  EXPECT_TRUE(host("cursor").present(with_cursor));
  auto synced = sync_present_hosts(with_cursor);
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0].host, "cursor");
  EXPECT_TRUE(fs::exists(elsewhere / "tosk/SKILL.md"));
  EXPECT_FALSE(fs::exists(home.root() / ".cursor"));

  // The host folder, not the drop's own folder, makes a host present.
  fs::create_directories(home.root() / ".config/opencode");
  EXPECT_TRUE(host("opencode").present(home.env()));
  EXPECT_TRUE(any_host_present(home.env()));

  fs::create_directories(home.root() / ".claude");
  // Without HOME no host counts as present, even though .claude exists in the temporary home.
  const Env no_home(Env::Vars{});
  EXPECT_FALSE(any_host_present(no_home));
  EXPECT_TRUE(sync_present_hosts(no_home).empty());
}

TEST(Plugin, ABlockedHostFailsAloneAndTheOthersSync) {
  TempHome home;
  const auto env = home.env();
  fs::create_directories(home.root() / ".claude");
  fs::create_directories(home.root() / ".codex");
  // A plain file at .claude/skills blocks creating the drop folder, so claude fails with a "create
  // <path>" error while codex still syncs. Results keep the table's order.
  write_text(home.root() / ".claude/skills", "a plain file where a folder belongs");
  auto synced = sync_present_hosts(env);
  ASSERT_EQ(synced.size(), 2u);
  EXPECT_EQ(synced[0].host, "claude");
  ASSERT_FALSE(synced[0].result);
  EXPECT_TRUE(synced[0].result.error().message().starts_with("create " + (home.root() / ".claude/skills/tosk").string()))
      << synced[0].result.error().message();
  EXPECT_EQ(synced[1].host, "codex");
  EXPECT_TRUE(synced[1].result);
  EXPECT_TRUE(fs::exists(home.root() / ".codex/skills/tosk/SKILL.md"));
}

// ---- what the user changed is kept ------------------------------------------

TEST(Plugin, ASecondSyncTouchesNothing) {
  TempHome home;
  const auto env = home.env();
  fs::create_directories(home.root() / ".claude");
  save_settings(env, true);
  ASSERT_TRUE(sync_present_hosts(env)[0].result);
  // Records are included, so the record file must not change either.
  const auto files = files_under(home.root() / ".claude", true);
  std::map<std::string, InodeStamp> before;
  for (const auto& f : files) before[f] = stamp(home.root() / ".claude" / f);
  ASSERT_TRUE(sync_present_hosts(env)[0].result);
  EXPECT_EQ(files_under(home.root() / ".claude", true), files);
  // An unchanged inode and mtime mean that no file was rewritten or replaced.
  for (const auto& f : files) EXPECT_EQ(stamp(home.root() / ".claude" / f), before[f]) << f;
}

TEST(Plugin, AUserEditedGuideIsBackedUpOnce) {
  TempHome home;
  const auto env = home.env();
  fs::create_directories(home.root() / ".codex");
  const fs::path dir = home.root() / ".codex/skills/tosk";
  // Events are off, and codex's only drop is the guide.
  ASSERT_TRUE(host("codex").install(false, env));
  const std::string ours = text_of(dir / "SKILL.md");
  write_text(dir / "SKILL.md", "my own notes");

  // The edited text no longer matches the recorded digest, so it is moved to .bak and a fresh
  // guide is written.
  ASSERT_TRUE(host("codex").install(false, env));
  EXPECT_EQ(text_of(dir / "SKILL.md.bak"), "my own notes");
  EXPECT_EQ(text_of(dir / "SKILL.md"), ours);
  // The guide now matches its record again, so a third install makes no further backup.
  ASSERT_TRUE(host("codex").install(false, env));
  EXPECT_EQ(files_under(dir), (Paths{"SKILL.md", "SKILL.md.bak"}));

  // A second edit gets a backup of its own; the first stays.
  write_text(dir / "SKILL.md", "edited again");
  // .bak is taken, so the next edit goes to .bak-1 and the first backup stays untouched.
  ASSERT_TRUE(host("codex").install(false, env));
  EXPECT_EQ(text_of(dir / "SKILL.md.bak"), "my own notes");
  EXPECT_EQ(text_of(dir / "SKILL.md.bak-1"), "edited again");
}

TEST(Plugin, AnOlderOwnVersionIsReplacedWithoutBackup) {
  TempHome home;
  const auto env = home.env();
  fs::create_directories(home.root() / ".codex");
  const fs::path dir = home.root() / ".codex/skills/tosk";
  // What an earlier release wrote, with its record.
  const std::string old = "# an older guide\n";
  write_text(dir / "SKILL.md", old);
  // The record line is "<hex Blake3 digest> <name>". Because it matches the file, the file counts
  // as earlier own output and is replaced without a backup.
  const std::string digest =
      tosk_protocol::hex::encode(tosk_protocol::crypto::Blake3().update(std::string_view(old)).finalize());
  write_text(dir / ".tosk-written", digest + " SKILL.md\n");
  ASSERT_TRUE(host("codex").install(false, env));
  EXPECT_NE(text_of(dir / "SKILL.md"), old);
  EXPECT_EQ(files_under(dir), Paths{"SKILL.md"});
}

TEST(Plugin, AUserEditedEventFileIsKeptWhenEventsGoOff) {
  TempHome home;
  const auto env = home.env();
  fs::create_directories(home.root() / ".claude");
  const fs::path dir = home.root() / ".claude/skills/tosk";
  ASSERT_TRUE(host("claude").install(true, env));
  // The edited hooks.json no longer matches its record, so turning events off moves it to .bak
  // instead of deleting it. The untouched monitors file and its folder are removed.
  write_text(dir / "hooks/hooks.json", "{\"hooks\": {}}");
  ASSERT_TRUE(host("claude").install(false, env));
  EXPECT_EQ(text_of(dir / "hooks/hooks.json.bak"), "{\"hooks\": {}}");
  EXPECT_FALSE(fs::exists(dir / "hooks/hooks.json"));
  EXPECT_FALSE(fs::exists(dir / "monitors"));
}

TEST(Plugin, ASymlinkedGuideNeverWritesThroughTheLink) {
  TempHome home;
  const auto env = home.env();
  fs::create_directories(home.root() / ".codex/skills/tosk");
  const fs::path outside = home.root() / "outside.md";
  write_text(outside, "not yours");
  // The link's target must stay untouched. The link itself is moved to .bak, still a symlink, and
  // a regular file is written in its place.
  fs::create_symlink(outside, home.root() / ".codex/skills/tosk/SKILL.md");
  ASSERT_TRUE(host("codex").install(false, env));
  EXPECT_EQ(text_of(outside), "not yours");
  EXPECT_FALSE(fs::is_symlink(home.root() / ".codex/skills/tosk/SKILL.md"));
  EXPECT_TRUE(fs::is_symlink(home.root() / ".codex/skills/tosk/SKILL.md.bak"));
}

TEST(Plugin, NewFilesTakeTheUmask) {
  TempHome home;
  fs::create_directories(home.root() / ".codex");
  // A umask of 027 clears group write and all bits for others, so a file created with mode 0666
  // ends up 0666 & ~027 = 0640. The old mask is restored before any assertion can return early.
  const mode_t old = ::umask(027);
  auto r = host("codex").install(false, home.env());
  ::umask(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(tosk_config::testing::mode_of(home.root() / ".codex/skills/tosk/SKILL.md"), 0640u);
}

}  // namespace
}  // namespace tosk_platform::plugin
