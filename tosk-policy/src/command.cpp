/*
 * Works out which capability a caller needs to run a given protocol command. Most commands get a
 * fixed capability from a table keyed by wire name. At compile time that table is turned into an
 * array indexed by the command's variant index. `send` is judged instead from its explicit target
 * or, when it has none, from the caller's current focus. capability_of is the entry point and
 * picks between the two paths.
 */
#include "tosk_policy/command.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tosk_policy::command {

namespace {

using C = Capability;
using tosk_protocol::Convo;
namespace cmd = tosk_protocol::cmd;
namespace convo = tosk_protocol::convo;

// By wire name; `send` depends on its target and is decided apart.
constexpr std::array<std::pair<std::string_view, Capability>, 56> fixed = {{
    {"subscribe", C::read},          {"status", C::read},
    {"whoami", C::read},             {"id_card", C::read},
    {"snapshot", C::read},           {"whois", C::read},
    {"bbs_list", C::read},           {"bbs_subscribe", C::read},
    {"bbs_thread", C::read},         {"room_list", C::read},
    {"room_messages", C::read},      {"room_transcript", C::read},
    {"lobby_current", C::read},      {"net_diag", C::read},
    {"inbox", C::read},              {"focus", C::read},
    {"quiet", C::read},              {"contacts_list", C::read},
    {"file_list", C::read},          {"file_reject", C::read},
    {"file_cancel", C::read},        {"attach", C::read},
    {"detach", C::read},             {"inbox_list", C::read},
    {"hello", C::read},              {"policy_pending", C::read},
    {"inbox_ack", C::read},          {"recv", C::read},
    {"attach_records", C::read},     {"events_snapshot", C::read},
    {"claims", C::read},             {"quiet_policy_get", C::read},
    {"inbox_mark", C::read},
    {"room_leave", C::send_room},    {"lobby_join", C::send_lobby},
    {"lobby_leave", C::send_lobby},  {"cohort_lobby_join", C::send_lobby},
    {"bbs_post", C::send_bbs},       {"bbs_reply", C::send_bbs},
    {"bbs_upvote", C::send_bbs},     {"bbs_delete", C::send_bbs},
    {"room_new", C::room_create},    {"room_accept", C::room_accept},
    {"file_send", C::file_send},     {"file_accept", C::file_accept},
    {"contact_add", C::contacts_write}, {"contact_remove", C::contacts_write},
    {"contact_verify", C::contacts_write}, {"login", C::identity},
    {"logout", C::identity},         {"room_destroy", C::moderate},
    {"claim", C::claim},             {"quiet_policy_set", C::settings},
    {"shutdown", C::admin},          {"prefs_set", C::admin},
    {"policy_decide", C::admin},
}};

// A linear scan that returns nullopt for an unknown name. It is used only while building by_index,
// so the search runs during constant evaluation and costs nothing at run time.
constexpr std::optional<Capability> fixed_for(std::string_view wire_name) {
  for (const auto& [name, cap] : fixed) {
    if (name == wire_name) return cap;
  }
  return std::nullopt;
}

// The same table by command index, checked when it is built: every command
// but `send` has exactly one entry.
constexpr auto by_index = [] {
  // Slots are value-initialized, so the slot for `send` keeps that default. It is never read,
  // because capability_of handles Send before indexing.
  std::array<Capability, cmd::cmd_count> out{};
  for (std::size_t i = 0; i < cmd::cmd_count; ++i) {
    const auto cap = fixed_for(cmd::cmd_names[i]);
    // The lookup above has already run for `send`; skipping here only keeps its missing entry from
    // tripping the check below.
    if (cmd::cmd_names[i] == "send") continue;
    if (!cap) throw "a command has no capability";  // not a constant expression: compile error
    out[i] = *cap;
  }
  // This pairwise scan over the table also runs at compile time. A repeated name would make
  // fixed_for silently return the first entry's capability, so a repeat stops the build instead.
  for (std::size_t i = 0; i < fixed.size(); ++i) {
    for (std::size_t j = i + 1; j < fixed.size(); ++j) {
      if (fixed[i].first == fixed[j].first) throw "a command is listed twice";
    }
  }
  return out;
}();

}  // namespace

// An explicit target always beats the focus. A peer target is a DM whatever its text, so peer
// "#12" gives send_dm. A room target that parses as a Room or Cohort id, such as "#12" or "c#3",
// gives send_lobby. Any other room text gives send_room, including a rendezvous id, unparsable
// text such as "#x", and the empty string.
Capability send_capability(const std::optional<cmd::Target>& target,
                           const std::optional<Convo>& focus) {
  if (target) {
    if (target->is_peer()) return C::send_dm;
    const auto room = Convo::parse_room_id(target->text());
    if (room && (room->is<convo::Room>() || room->is<convo::Cohort>())) return C::send_lobby;
    return C::send_room;
  }
  // With no target, a missing focus counts as the board. A Rendezvous focus gives send_room and a
  // Dm focus gives send_dm. Any other focus kind, such as CohortBoard, falls through to send_bbs.
  if (!focus) return C::send_bbs;
  if (focus->is<convo::Room>() || focus->is<convo::Cohort>()) return C::send_lobby;
  if (focus->is<convo::Rendezvous>()) return C::send_room;
  if (focus->is<convo::Dm>()) return C::send_dm;
  return C::send_bbs;  // the board, or a cohort's board
}

Capability capability_of(const cmd::Cmd& command, const std::optional<Convo>& focus) {
  // Send has to be caught before the array lookup, because its by_index slot holds no real
  // capability.
  if (const auto* send = command.get_if<cmd::Send>()) return send_capability(send->target, focus);
  return by_index[command.index()];
}

}  // namespace tosk_policy::command
