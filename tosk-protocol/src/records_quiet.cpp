/*
 * Reads the relay's "quiet" object into one NickQuiet record per nick. The records are sorted by
 * nick bytes, so output order does not depend on the JSON library.
 */
#include "tosk_protocol/records_quiet.h"

#include <algorithm>

namespace tosk_protocol {

namespace {

// Only string values are taken; a missing key or another type leaves `out` unchanged.
void take(const Json& settings, const char* name, std::string& out) {
  auto it = settings.find(name);
  if (it != settings.end() && it->is_string()) out = it->get<std::string>();
}

}  // namespace

std::vector<NickQuiet> nick_quiet_from_relay(const Json& answer) {
  std::vector<NickQuiet> out;
  if (!answer.is_object()) return out;
  auto quiet = answer.find("quiet");
  if (quiet == answer.end() || !quiet->is_object()) return out;
  out.reserve(quiet->size());
  // A nick whose settings are not an object still gets a record, with every field left at its
  // default.
  for (const auto& [nick, settings] : quiet->items()) {
    NickQuiet q;
    q.nick = nick;
    if (settings.is_object()) {
      take(settings, "dm", q.dm);
      take(settings, "invites", q.invites);
      take(settings, "contacts", q.contacts);
      take(settings, "presence", q.presence);
    }
    out.push_back(std::move(q));
  }
  // Byte order, whatever the JSON library's object order is.
  std::sort(out.begin(), out.end(), [](const NickQuiet& a, const NickQuiet& b) {
    return std::string_view(a.nick).compare(b.nick) < 0;
  });
  return out;
}

}  // namespace tosk_protocol
