/*
 * Turns per-host agent sync results into report lines, with one fixed line when no host was found.
 */
#include "tosk_cli/render/agent_lines.h"

#include <fmt/format.h>

#include "text.h"

namespace tosk_cli::agents {

using render_text::esc;

std::vector<std::string> sync_lines(std::span<const tosk_platform::plugin::SyncEntry> entries) {
  if (entries.empty()) return {"no agent hosts detected \xE2\x80\x94 nothing to sync"};
  std::vector<std::string> lines;
  for (const auto& entry : entries) {
    // A failed host gives one "skipped" line with its error. A successful host gives one line per
    // synced path, so one with no paths adds nothing.
    if (!entry.result) {
      lines.push_back(fmt::format("skipped {}: {}", esc(entry.host), esc(entry.result.error().message())));
      continue;
    }
    for (const auto& path : *entry.result) {
      lines.push_back(fmt::format("synced {} \xE2\x86\x92 {}", esc(entry.host), esc(path.string())));
    }
  }
  return lines;
}

report::Report sync_report(const tosk_config::Env& e) {
  return report::lines_report(sync_lines(tosk_platform::plugin::sync_present_hosts(e)));
}

}  // namespace tosk_cli::agents
