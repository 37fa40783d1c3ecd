// Lines of the hidden `tosk sync-agents`.
#include "tosk_cli/render/agent_lines.h"

#include <gtest/gtest.h>

#include "tosk_config/testing/temp_home.h"
#include "tosk_protocol/display.h"

namespace tosk_cli::agents {
namespace {

using tosk_platform::plugin::SyncEntry;
namespace fs = std::filesystem;

// Each case pairs per-host sync outcomes with the exact lines expected. An empty entry list gives
// one fallback line. Each written path gives its own line, in entry order, so two hermes paths
// give two lines. A failed host gives one "skipped" line carrying only the error's message. A host
// that wrote nothing adds no line. A path holding a control sequence comes out exactly as
// escape_display renders it.
TEST(SyncLines, Table) {
  struct Case {
    const char* name;
    std::vector<SyncEntry> entries;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"no host", {}, {"no agent hosts detected \xE2\x80\x94 nothing to sync"}},
      {"paths in order",
       {{"claude", std::vector<fs::path>{"/h/.claude/skills/tosk"}},
        {"hermes", std::vector<fs::path>{"/h/.hermes/skills/tosk", "/h/.hermes/plugins/tosk"}}},
       {"synced claude \xE2\x86\x92 /h/.claude/skills/tosk", "synced hermes \xE2\x86\x92 /h/.hermes/skills/tosk",
        "synced hermes \xE2\x86\x92 /h/.hermes/plugins/tosk"}},
      {"a failure stands alone",
       {{"codex", tosk_protocol::fail("io", "create /h/.codex: Not a directory")},
        {"cursor", std::vector<fs::path>{"/h/.cursor/skills/tosk"}}},
       {"skipped codex: create /h/.codex: Not a directory", "synced cursor \xE2\x86\x92 /h/.cursor/skills/tosk"}},
      {"nothing written adds no line", {{"claude", std::vector<fs::path>{}}}, {}},
      {"paths reach the terminal escaped",
       {{"cursor", std::vector<fs::path>{"/h/\x1b[31mx"}}},
       {"synced cursor \xE2\x86\x92 " + tosk_protocol::escape_display("/h/\x1b[31mx")}},
  };
  for (const auto& c : cases) {
    // Labels any failing comparison with the case name, since every case runs inside one test.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sync_lines(c.entries), c.lines);
  }
}

// std::get throws if the report is not the Lines alternative, so a report of the wrong form fails
// the test instead of comparing empty lines.
std::vector<std::string> lines_of(const report::Report& r) { return std::get<report::Lines>(r).lines; }

// Calls sync_report twice on one temporary home. Without an agent directory it gives the fallback
// line. Once .claude exists, the same call writes into .claude/skills/tosk, and SKILL.md must
// already be on disk when the call returns.
TEST(SyncReport, SyncsThePresentHostsNow) {
  tosk_config::testing::TempHome home;
  EXPECT_EQ(lines_of(sync_report(home.env())),
            std::vector<std::string>{"no agent hosts detected \xE2\x80\x94 nothing to sync"});
  fs::create_directories(home.root() / ".claude");
  const fs::path dest = home.root() / ".claude/skills/tosk";
  EXPECT_EQ(lines_of(sync_report(home.env())), std::vector<std::string>{"synced claude \xE2\x86\x92 " + dest.string()});
  EXPECT_TRUE(fs::exists(dest / "SKILL.md"));
}

}  // namespace
}  // namespace tosk_cli::agents
