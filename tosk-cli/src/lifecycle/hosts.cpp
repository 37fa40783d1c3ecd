/*
 * Lists the known agent hosts with their state and edits the configuration's disabled-host list.
 * Names are compared ignoring ASCII case and stored in lower case. Both disable and enable check
 * every name before changing anything, and then always save through store. When nothing changed,
 * the output is the "none" line.
 */
#include "tosk_cli/lifecycle/hosts.h"

#include <fmt/format.h>

#include <algorithm>

#include "tosk_config/config.h"
#include "tosk_platform/plugin.h"
#include "tosk_config/quote.h"

namespace tosk_cli::lifecycle::hosts {

namespace {

namespace grammar = command::grammar;
using tosk_platform::plugin::HOSTS;

// Lowers only ASCII A to Z; every other byte is kept as it is.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool same_name(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

bool listed(const std::vector<std::string>& list, std::string_view name) {
  return std::ranges::any_of(list, [&](const std::string& n) { return same_name(n, name); });
}

// The settings with a new list, saved even when nothing changed.
tosk_protocol::Result<report::Report> store(tosk_config::Config cfg, std::vector<std::string> list,
                                            std::vector<std::string> lines, std::string_view none,
                                            const tosk_config::Env& env) {
  cfg.set_disabled_hosts(std::move(list));
  if (auto saved = cfg.save(env); !saved) return std::unexpected(std::move(saved.error()));
  // Without any change lines, the caller's "no change" text is printed instead.
  if (lines.empty()) lines.emplace_back(none);
  return report::lines_report(std::move(lines));
}

}  // namespace

tosk_protocol::Status validate_names(std::span<const std::string> names) {
  for (const auto& name : names) {
    // One unknown name fails the whole command before any configuration is loaded or saved.
    const bool known = std::ranges::any_of(HOSTS, [&](const auto& h) { return same_name(h.name, name); });
    if (!known)
      return tosk_protocol::fail(
          "unknown_host", "unknown host " + tosk_config::quote(name) +
                              " \xE2\x80\x94 known hosts: hermes, claude, cursor, codex, opencode");
  }
  return {};
}

tosk_protocol::Result<report::Report> run(const std::optional<grammar::HostsCommand>& command,
                                          const tosk_config::Env& env) {
  if (!command || std::holds_alternative<grammar::hosts::List>(*command)) {
    const auto cfg = tosk_config::Config::load_or_default(env);
    std::vector<std::string> lines;
    for (const auto& h : HOSTS) {
      // "disabled" takes precedence over presence, so a listed host shows as disabled even when it
      // is not installed.
      const char* state = listed(cfg.disabled_hosts, h.name) ? "disabled" : h.present(env) ? "active" : "not installed";
      // The name is left-aligned in 12 columns so the states line up.
      lines.push_back(fmt::format("{:<12} {}", h.name, state));
    }
    return report::lines_report(std::move(lines));
  }
  if (const auto* d = std::get_if<grammar::hosts::Disable>(&*command)) {
    if (auto ok = validate_names(d->names); !ok) return std::unexpected(std::move(ok.error()));
    auto cfg = tosk_config::Config::load_or_default(env);
    auto list = cfg.disabled_hosts;
    std::vector<std::string> lines;
    for (const auto& name : d->names) {
      // Duplicates in one call collapse: "Codex codex" adds "codex" once, because the second name
      // is already listed.
      if (listed(list, name)) continue;
      list.push_back(lower(name));
      lines.push_back("disabled " + lower(name));
    }
    return store(std::move(cfg), std::move(list), std::move(lines), "already disabled \xE2\x80\x94 no change", env);
  }
  // Anything that is neither List nor Disable is taken as Enable.
  const auto& e = std::get<grammar::hosts::Enable>(*command);
  if (auto ok = validate_names(e.names); !ok) return std::unexpected(std::move(ok.error()));
  auto cfg = tosk_config::Config::load_or_default(env);
  auto list = cfg.disabled_hosts;
  std::vector<std::string> lines;
  for (const auto& name : e.names) {
    // Removes every case variant at once. With ["codex","CODEX"], enabling codex removes 2 entries
    // and prints a single line.
    const auto removed = std::erase_if(list, [&](const std::string& n) { return same_name(n, name); });
    if (removed > 0) lines.push_back("enabled " + lower(name));
  }
  return store(std::move(cfg), std::move(list), std::move(lines), "already enabled \xE2\x80\x94 no change", env);
}

}  // namespace tosk_cli::lifecycle::hosts
