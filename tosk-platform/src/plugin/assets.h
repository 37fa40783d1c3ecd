// The agent guide and plugin files, compiled in from assets/agent/ (the
// generated agent_assets.cpp defines them).
#pragma once

#include <string_view>

namespace tosk_platform::plugin::assets {

extern const std::string_view skill_md;       // the agent guide
extern const std::string_view plugin_yaml;    // Hermes plugin manifest
extern const std::string_view init_py;        // Hermes plugin entry
extern const std::string_view lifecycle_py;   // Hermes session event pump
extern const std::string_view plugin_json;    // Claude Code manifest
extern const std::string_view hooks_json;     // Claude Code SessionStart hook
extern const std::string_view monitors_json;  // Claude Code inbox monitor

}  // namespace tosk_platform::plugin::assets
