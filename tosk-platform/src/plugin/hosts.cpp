// The host table, where a drop lands, which hosts count as installed, and
// the sync over all of them.
#include <algorithm>

#include "plugin/assets.h"
#include "tosk_config/config.h"
#include "tosk_platform/plugin.h"
#include "tosk_platform/sys.h"

namespace tosk_platform::plugin {

namespace {

namespace a = assets;

// Each File pairs a path relative to the drop folder with embedded text. The same guide text is
// written as SKILL.md or as AGENTS.md, depending on the host.
constexpr File guide_only[] = {{"SKILL.md", &a::skill_md}};
constexpr File hermes_events[] = {
    {"plugin.yaml", &a::plugin_yaml}, {"__init__.py", &a::init_py}, {"lifecycle.py", &a::lifecycle_py}};
constexpr File claude_files[] = {{".claude-plugin/plugin.json", &a::plugin_json}, {"SKILL.md", &a::skill_md}};
constexpr File claude_events[] = {{"hooks/hooks.json", &a::hooks_json},
                                  {"monitors/monitors.json", &a::monitors_json}};
constexpr File opencode_files[] = {{"AGENTS.md", &a::skill_md}};

// Each Drop holds a home-relative folder, an environment variable that overrides it, the files
// always written, and the event files written only when agent events are on.
constexpr Drop hermes_drops[] = {
    {".hermes/skills", "HERMES_SKILLS_DIR", guide_only, {}},
    {".hermes/plugins", "HERMES_PLUGINS_DIR", {}, hermes_events},
};
constexpr Drop claude_drops[] = {{".claude/skills", "CLAUDE_SKILLS_DIR", claude_files, claude_events}};
constexpr Drop cursor_drops[] = {{".cursor/skills-cursor", "CURSOR_SKILLS_DIR", guide_only, {}}};
constexpr Drop codex_drops[] = {{".codex/skills", "CODEX_SKILLS_DIR", guide_only, {}}};
constexpr Drop opencode_drops[] = {{".config/opencode/agents", "OPENCODE_AGENTS_DIR", opencode_files, {}}};

// Fails on any length difference and folds only A to Z; every other byte must match exactly.
bool ascii_iequal(std::string_view x, std::string_view y) {
  return std::ranges::equal(x, y, [](char p, char q) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(p) == lower(q);
  });
}

}  // namespace

const std::array<Host, 5> HOSTS = {{
    {"hermes", "Hermes — SKILL.md skill + the session event-pump plugin", hermes_drops},
    {"claude", "Claude Code — skills-dir plugin: SKILL.md + live event pump", claude_drops},
    {"cursor", "Cursor — drop SKILL.md as a user skill", cursor_drops},
    {"codex", "OpenAI Codex CLI — drop SKILL.md as a user skill", codex_drops},
    {"opencode", "OpenCode — drop AGENTS.md under the agents directory", opencode_drops},
}};

// With the override set to /x, the drop lands in /x/tosk. Otherwise it lands in <home>/<dir>/tosk.
Result<fs::path> Drop::dest(const Env& e) const {
  if (auto over = e.get(env)) return fs::path(*over) / "tosk";
  auto home = sys::home_dir(e);
  if (!home) return tosk_protocol::fail("home", "could not resolve home directory");
  return *home / dir / "tosk";
}

// A host is present when any drop's override variable is set, or when the parent of its home
// folder exists (for a dir of ".a/skills", that parent is <home>/.a). A filesystem error counts as
// absent.
bool Host::present(const Env& e) const {
  const auto home = sys::home_dir(e);
  for (const auto& d : drops) {
    if (e.get(d.env)) return true;
    std::error_code ec;
    if (home && fs::is_directory((*home / d.dir).parent_path(), ec)) return true;
  }
  return false;
}

// Installs drops in table order and stops at the first failure; drops already installed are left
// in place.
Result<std::vector<fs::path>> Host::install(bool agent_events, const Env& e) const {
  std::vector<fs::path> out;
  for (const auto& d : drops) {
    auto dest = d.install(agent_events, e);
    if (!dest) return std::unexpected(std::move(dest.error()));
    out.push_back(std::move(*dest));
  }
  return out;
}

bool any_host_present(const Env& e) {
  return std::ranges::any_of(HOSTS, [&](const Host& h) { return h.present(e); });
}

// Skips absent hosts and hosts named in disabled_hosts. Each remaining host's result, success or
// error, is kept under its name, so one failing host does not stop the others.
std::vector<SyncEntry> sync_present_hosts(const Env& e) {
  const auto cfg = tosk_config::Config::load_or_default(e);
  std::vector<SyncEntry> out;
  for (const auto& h : HOSTS) {
    if (!h.present(e)) continue;
    const bool disabled = std::ranges::any_of(cfg.disabled_hosts, [&](const std::string& n) { return ascii_iequal(n, h.name); });
    if (disabled) continue;
    out.push_back(SyncEntry{std::string(h.name), h.install(cfg.agent_events, e)});
  }
  return out;
}

}  // namespace tosk_platform::plugin
