/*
 * Formats the daemon's room and lobby replies as display lines: the room list, a room's messages
 * and transcript, the outcome of joining a lobby, and the current lobby. Each function pulls its
 * expected variant out of the CmdResponse and returns one fallback line otherwise. Every outside
 * value is escaped. Events go through tosk_view::format::format_event, and any event it returns
 * nothing for is dropped from the output.
 */
#include "tosk_cli/render/room_lines.h"

#include <fmt/format.h>

#include "render/text.h"
#include "tosk_view/format.h"

namespace tosk_cli::render {

namespace {

using render_text::esc;
using render_text::join_escaped;
namespace resp = tosk_protocol::resp;

std::string members_line(const std::vector<std::string>& members) {
  return "members: " + join_escaped(members, ", ");
}

}  // namespace

// A missing RoomList and an empty one both give the single line "rooms: (none)". dashboard_online
// compares against that exact line, so changing its text changes the dashboard.
Lines room_list(const tosk_protocol::CmdResponse& reply, bool with_members) {
  const auto* list = reply.get_if<resp::RoomList>();
  if (list == nullptr || list->rooms.empty()) return {"rooms: (none)"};
  Lines out;
  out.reserve(list->rooms.size());
  for (const auto& room : list->rooms) {
    // A room without a code shows "(no code)". The root field is added only when a short root hash
    // is present.
    const std::string code = room.code ? esc(*room.code) : "(no code)";
    const std::string root = room.root_hash_short ? "  root=" + esc(*room.root_hash_short) : "";
    // The member form drops the leading "room " word and appends the members in brackets, with
    // "empty" for a memberless room.
    if (with_members) {
      const std::string members = room.members.empty() ? "empty" : join_escaped(room.members, ", ");
      out.push_back(fmt::format("{}  host={}  code={}{}  [{}]", esc(room.id), esc(room.host), code, root, members));
    } else {
      out.push_back(fmt::format("room {}  host={}  code={}{}", esc(room.id), esc(room.host), code, root));
    }
  }
  return out;
}

Lines room_messages(const tosk_protocol::CmdResponse& reply) {
  const auto* m = reply.get_if<resp::RoomMessages>();
  if (m == nullptr) return {"room_messages: (unexpected response)"};
  // An empty message list still names the room, so the caller can tell it apart from an unexpected
  // reply.
  if (m->messages.empty()) return {fmt::format("room {}: (no messages)", esc(m->room_id))};
  Lines out = {fmt::format("room {}:", esc(m->room_id))};
  for (const auto& event : m->messages) {
    // Each kept event is indented two spaces under the room heading.
    if (auto line = tosk_view::format::format_event(event)) out.push_back("  " + line->text);
  }
  return out;
}

Lines room_transcript(const tosk_protocol::CmdResponse& reply) {
  const auto* t = reply.get_if<resp::RoomTranscript>();
  if (t == nullptr) return {"room_transcript: (unexpected response)"};
  // An empty root hash is read as a room without a transcript, as opposed to a transcript with no
  // lines, which shows "(empty)" below.
  if (t->root_hash.empty()) return {fmt::format("room {}: (no transcript — not a private room)", esc(t->room_id))};
  Lines out = {fmt::format("room {} — transcript root {}", esc(t->room_id), esc(t->root_hash))};
  for (const auto& line : t->lines) out.push_back("  " + esc(line));
  if (t->lines.empty()) out.emplace_back("  (empty)");
  return out;
}

Lines lobby_join_lines(const tosk_protocol::CmdResponse& reply) {
  // A missing thread or cohort id prints as "?".
  const auto opt_id = [](const std::optional<std::int64_t>& id) { return id ? std::to_string(*id) : "?"; };
  if (const auto* j = reply.get_if<resp::LobbyJoined>()) {
    Lines out = {fmt::format("joined thread lobby #{}", j->thread_id)};
    // Members are listed only when the join also focused the lobby and someone else is there.
    if (j->focused && !j->members.empty()) out.push_back(members_line(j->members));
    return out;
  }
  if (const auto* j = reply.get_if<resp::CohortLobbyJoined>()) {
    Lines out = {fmt::format("joined cohort lobby {}", esc(j->room_id))};
    if (j->focused && !j->members.empty()) out.push_back(members_line(j->members));
    return out;
  }
  // An accepted join is only a request the relay has not yet confirmed, unlike the two Joined
  // replies above.
  if (const auto* a = reply.get_if<resp::LobbyJoinAccepted>()) {
    return {fmt::format("join request sent to thread lobby #{} — not yet confirmed by relay (watch `tosk events`)",
                        opt_id(a->thread_id))};
  }
  if (const auto* a = reply.get_if<resp::CohortLobbyJoinAccepted>()) {
    return {fmt::format("join request sent to cohort lobby c#{} — not yet confirmed by relay (watch `tosk events`)",
                        opt_id(a->cohort_id))};
  }
  return {"unexpected response"};
}

}  // namespace tosk_cli::render

namespace tosk_cli::lobbies {

std::vector<std::string> lobby_current_lines(const tosk_protocol::CmdResponse& reply) {
  using render_text::esc;
  const auto* cur = reply.get_if<tosk_protocol::resp::LobbyCurrent>();
  if (cur == nullptr) return {"not in a lobby"};
  const auto& l = cur->value;
  // A room id beginning with "c#" is called a cohort lobby and any other a thread lobby. Members
  // are shown by nick, and a blank line separates the recent events that follow.
  std::vector<std::string> out = {
      fmt::format("{} lobby {}", l.room_id.starts_with("c#") ? "cohort" : "thread", esc(l.room_id)),
      l.members.empty() ? "members: (just you)"
                        : "members: " + render_text::join_escaped(l.members, ", ", [](const auto& m) -> std::string_view {
                            return m.nick;
                          })};
  if (!l.recent.empty()) {
    out.emplace_back();
    for (const auto& event : l.recent) {
      if (auto line = tosk_view::format::format_event(event)) out.push_back(line->text);
    }
  }
  return out;
}

}  // namespace tosk_cli::lobbies
