// The settings as a structure dump for the user's editor.
#include <fmt/format.h>

#include "tosk_config/config.h"
#include "tosk_config/quote.h"

namespace tosk_config {

namespace {

// An empty list prints on one line as "name: []". Otherwise each item is quoted on its own line
// with a trailing comma, indented eight spaces.
void list(std::string& out, std::string_view name, const std::vector<std::string>& items) {
  if (items.empty()) {
    fmt::format_to(std::back_inserter(out), "    {}: [],\n", name);
    return;
  }
  fmt::format_to(std::back_inserter(out), "    {}: [\n", name);
  for (const auto& s : items) fmt::format_to(std::back_inserter(out), "        {},\n", quote(s));
  out += "    ],\n";
}

void flag(std::string& out, std::string_view name, bool v) {
  fmt::format_to(std::back_inserter(out), "    {}: {},\n", name, v);
}

}  // namespace

// Fields appear in field-number order. The nick prints as Some("...") or None. The closing brace
// has no newline after it.
std::string Config::to_text() const {
  std::string out = "Config {\n";
  fmt::format_to(std::back_inserter(out), "    nick: {},\n", nick ? fmt::format("Some({})", quote(*nick)) : "None");
  fmt::format_to(std::back_inserter(out), "    server: {},\n", quote(server));
  flag(out, "setup_complete", setup_complete);
  list(out, "stun_servers", stun_servers);
  flag(out, "p2p_ipv6_only", p2p_ipv6_only);
  flag(out, "remember_login", remember_login);
  list(out, "disabled_hosts", disabled_hosts);
  flag(out, "notifications", notifications);
  flag(out, "dm_relay", dm_relay);
  flag(out, "agent_events", agent_events);
  out += "}";
  return out;
}

}  // namespace tosk_config
