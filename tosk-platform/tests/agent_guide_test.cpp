// The agent guide's permission table must say what the daemon enforces.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "plugin/assets.h"
#include "tosk_policy/command.h"
#include "tosk_policy/decide.h"
#include "tosk_policy/policy.h"

namespace tosk_platform::plugin {
namespace {

namespace cmd = tosk_protocol::cmd;
using tosk_policy::capability::Capability;

// The capability and agent-default cells of one table row, each kept with its backticks.
struct Row {
  std::string capability;
  std::string agent_default;
};

// "| `name` | `cap` | default |" rows, by command name.
std::map<std::string, Row> permission_rows(std::string_view guide) {
  std::map<std::string, Row> out;
  std::istringstream in{std::string(guide)};
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("| `")) continue;
    std::vector<std::string> cells;
    // Dropping the leading pipe makes `cells[0]` the command column; spaces around each cell are
    // trimmed.
    std::istringstream cols(line.substr(1));
    for (std::string cell; std::getline(cols, cell, '|');) {
      const auto b = cell.find_first_not_of(' ');
      const auto e = cell.find_last_not_of(' ');
      cells.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
    }
    if (cells.size() < 3) continue;
    // Strips the backticks around the name, so "`send`" becomes "send".
    const std::string name = cells[0].substr(1, cells[0].size() - 2);
    // A duplicate row fails the test, and the later row replaces the earlier one in the map.
    EXPECT_FALSE(out.contains(name)) << "listed twice: " << name;
    out[name] = Row{cells[1], cells[2]};
  }
  return out;
}

std::string default_for_agents(Capability cap) {
  const auto set = tosk_policy::policy::PolicySet::builtin_default();
  // Asks the built-in policy about an arbitrary agent name; `Confirm` shows as "ask", and anything
  // that is neither allow nor confirm shows as "deny".
  const auto d = tosk_policy::decide::decide(set, "some-agent", cap, 0, 0, 0);
  if (std::holds_alternative<tosk_policy::decide::Allow>(d)) return "allow";
  if (std::holds_alternative<tosk_policy::decide::Confirm>(d)) return "ask";
  return "deny";
}

std::string quoted(Capability cap) { return fmt::format("`{}`", tosk_policy::capability::name(cap)); }

TEST(AgentGuide, PermissionTableMatchesThePolicy) {
  const auto rows = permission_rows(assets::skill_md);
  // Builds one default-constructed `Cmd` for each variant alternative, so a newly added command
  // fails the test until the guide has a row for it.
  const auto commands = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::vector<cmd::Cmd>{cmd::Cmd(std::variant_alternative_t<I, cmd::Cmd::variant_type>{})...};
  }(std::make_index_sequence<cmd::cmd_count>{});
  // Equal counts together with a row for each command mean the table has no extra rows.
  EXPECT_EQ(rows.size(), commands.size());
  for (const auto& c : commands) {
    const std::string name(c.name());
    auto it = rows.find(name);
    ASSERT_NE(it, rows.end()) << "no row for " << name;
    // `send` has one combined row whose cell must name all four send capabilities, with bbs as the
    // only exception that is denied.
    if (c.is<cmd::Send>()) {
      // Its capability follows the target.
      for (auto cap : {Capability::send_dm, Capability::send_room, Capability::send_lobby, Capability::send_bbs}) {
        EXPECT_NE(it->second.capability.find(quoted(cap)), std::string::npos) << quoted(cap);
      }
      EXPECT_EQ(it->second.agent_default, "allow, except `send.bbs`: deny");
      EXPECT_EQ(default_for_agents(Capability::send_dm), "allow");
      EXPECT_EQ(default_for_agents(Capability::send_bbs), "deny");
      continue;
    }
    const Capability cap = tosk_policy::command::capability_of(c, std::nullopt);
    EXPECT_EQ(it->second.capability, quoted(cap)) << name;
    EXPECT_EQ(it->second.agent_default, default_for_agents(cap)) << name;
  }
}

// The limits the guide lists besides the table are the ones the built-in
// policy enforces for agents, and no others.
TEST(AgentGuide, ItsFurtherLimitsAreTheOnesThePolicyEnforces) {
  std::vector<std::string> bullets;
  std::istringstream in{std::string(assets::skill_md)};
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    // Blank lines before the first bullet are skipped; after that, any non-bullet line, or any
    // non-empty non-bullet line before the first bullet, ends the list.
    if (line.ends_with("further limit:") || line.ends_with("further limits:")) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (line.starts_with("- ")) bullets.push_back(line);
    else if (!line.empty() || !bullets.empty()) break;
  }
  const auto set = tosk_policy::policy::PolicySet::builtin_default();
  const auto& rules = set.rules_for("some-agent");
  std::vector<std::string> enforced;
  // Each checked send capability must have a one-minute window; identical lines are merged, so
  // equal counts give a single bullet.
  for (auto cap : {Capability::send_dm, Capability::send_room, Capability::send_lobby}) {
    const auto rate = rules.rate_for(cap);
    ASSERT_TRUE(rate) << quoted(cap);
    ASSERT_EQ(rate->window_ms, 60'000u);
    const std::string line = fmt::format("- `send.*` is limited to {} uses per minute per capability.", rate->count);
    if (std::find(enforced.begin(), enforced.end(), line) == enforced.end()) enforced.push_back(line);
  }
  // The comparison is exact, order included, so an extra or reworded bullet fails.
  EXPECT_EQ(bullets, enforced);
}

TEST(AgentGuide, SectionsInOrder) {
  const std::string_view guide = assets::skill_md;
  ASSERT_TRUE(guide.starts_with("# "));
  std::size_t at = 0;
  for (const char* s : {"## Permissions — read first", "## Tools reference", "## Mental model — three room flavors",
                        "## Daemon model", "## Untrusted input", "## Recognising event lines", "## Common flows",
                        "## Etiquette"}) {
    // Each search starts at the previous heading's match, so the headings must appear in this
    // order.
    const auto found = guide.find(s, at);
    ASSERT_NE(found, std::string_view::npos) << s;
    at = found;
  }
}

}  // namespace
}  // namespace tosk_platform::plugin
