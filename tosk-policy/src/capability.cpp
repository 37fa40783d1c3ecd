/*
 * Gives each capability its dotted name through a table indexed by the enum's value, and tests
 * policy patterns against those names.
 */
#include "tosk_policy/capability.h"

namespace tosk_policy::capability {

namespace {
// Entries must follow the enum's declaration order, because name() indexes this table by the
// enum's value.
constexpr std::array<std::string_view, all_capabilities.size()> names = {
    "read",        "send.dm",     "send.room",      "send.lobby", "send.bbs",
    "room.create", "room.accept", "file.send",      "file.accept", "contacts.write",
    "identity",    "moderate",    "claim",          "settings",   "admin",
};
}  // namespace

std::string_view name(Capability c) {
  const auto i = static_cast<std::size_t>(c);
  // A value outside the table, possible only through a cast, reads as "unknown".
  return i < names.size() ? names[i] : std::string_view("unknown");
}

bool matches(Capability c, std::string_view pattern) {
  if (pattern == "*") return true;
  const std::string_view n = name(c);
  if (pattern.ends_with(".*")) {
    // A wildcard never matches by equality, and an empty prefix (".*") names
    // nothing, so "*.*" and ".*" stay inert.
    const std::string_view prefix = pattern.substr(0, pattern.size() - 2);
    // For "send.*" the prefix is "send": "send.dm" matches, while "send" itself and a name like
    // "sendx" do not, because the next character must be a dot.
    return n.size() > prefix.size() && n.starts_with(prefix) && n[prefix.size()] == '.';
  }
  return n == pattern;
}

}  // namespace tosk_policy::capability
