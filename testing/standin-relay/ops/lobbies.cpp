/*
 * Runs chat lobbies for board threads and cohorts, plus the operator commands `say` and
 * `close-lobby`. Each lobby is named by a string key, "#<id>" for a thread and "c#<id>" for a
 * cohort. `World::lobby_of` maps each nick to the one key it is in, and `enter`, `leave_lobby` and
 * `close-lobby` keep that map and the lobbies' member lists in step. A join answers with the
 * roster and the recent lines; saying appends to a bounded history and pushes the line to members;
 * membership changes are pushed to the other members. `World::control` tries the other areas'
 * control handlers first and only then these two commands.
 */
#include <algorithm>
#include <charconv>

#include "ops/ops.h"
#include "tosk_protocol/time.h"

namespace tosk_standin {

namespace server = tosk_protocol::signaling::server;
namespace client = tosk_protocol::signaling::client;
using tosk_protocol::Nick;
using tosk_protocol::ProtocolErrorCode;

namespace {

// Upper bound on the history kept per lobby, and so on the lines a joiner receives.
constexpr std::size_t recent_lines = 20;

// These keys are what `lobby_of` stores and what `lobby_for` parses back, so the prefixes must
// match its parsing.
std::string thread_key(std::int64_t id) { return "#" + std::to_string(id); }
std::string cohort_key(std::int64_t id) { return "c#" + std::to_string(id); }

// The lobby a key names, and whether it is a cohort's.
Lobby* lobby_for(World& w, const std::string& key, bool& cohort, std::int64_t& id) {
  // A key without the cohort prefix is taken as a thread key with its first character dropped. For
  // example, "c#42" gives cohort true and id 42, while "#7" gives a thread with id 7. If the
  // digits do not parse, `id` stays 0.
  cohort = key.starts_with("c#");
  const std::string digits = key.substr(cohort ? 2 : 1);
  id = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (cohort) {
    auto it = w.cohorts.find(id);
    return it == w.cohorts.end() ? nullptr : &it->second.lobby;
  }
  auto it = w.lobbies.find(id);
  return it == w.lobbies.end() ? nullptr : &it->second;
}

// `except` leaves out one nick; `enter` uses it so the joiner is not told of its own arrival.
void push_members(World& w, const Lobby& l, const ServerMsg& msg, std::string_view except = {}) {
  for (const auto& m : l.members) {
    if (m.nick.str() != except) w.pushes.push_back(Push{m.nick.str(), msg});
  }
}

// Adds `nick` to the lobby; the others hear of it.
void enter(World& w, Lobby& l, const std::string& key, const std::string& nick, const ServerMsg& added) {
  // Being in another lobby means leaving it first, so the old members hear of the departure before
  // the new ones hear of the arrival. Rejoining the same key skips this step.
  if (auto it = w.lobby_of.find(nick); it != w.lobby_of.end() && it->second != key) ops::leave_lobby(w, nick);
  // A repeated join of the same lobby neither duplicates the roster entry nor announces it again.
  const bool present = std::any_of(l.members.begin(), l.members.end(), [&](const auto& m) { return m.nick.str() == nick; });
  if (!present) {
    l.members.push_back(tosk_protocol::RosterEntry{Nick::from_stored(nick), tosk_protocol::now_secs()});
    push_members(w, l, added, nick);
  }
  w.lobby_of[nick] = key;
}

// One line said in a lobby: kept, and sent to every member, the sayer too.
void say(World& w, Lobby& l, bool cohort, std::int64_t id, const std::string& nick, const std::string& text) {
  // Line ids come from one world-wide counter, so they increase across all lobbies together.
  tosk_protocol::ThreadChatEntry line{w.next_line_id++, id, Nick::from_stored(nick), text, tosk_protocol::now_ms()};
  l.recent.push_back(line);
  // The history is a sliding window: the 21st line drops the oldest, leaving 20.
  if (l.recent.size() > recent_lines) l.recent.pop_front();
  if (cohort) {
    // Both kinds keep their history as thread entries; a cohort line is repacked into the cohort
    // message shape with the same id, nick, text and time.
    push_members(w, l, ServerMsg(server::CohortLobbyChat{{line.id, id, line.nick, line.text, line.ts}}));
  } else {
    push_members(w, l, ServerMsg(server::ThreadLobbyChat{line}));
  }
}

Replies refused(std::optional<OpId> op) {
  // Every failed join gets a LobbyError of NotFound followed by the op result, whether the lobby
  // is missing or the nick is not allowed in.
  Replies out{ServerMsg(server::LobbyError{ProtocolErrorCode::NotFound})};
  for (auto& r : op_result(op)) out.push_back(std::move(r));
  return out;
}

}  // namespace

namespace ops {

void leave_lobby(World& w, const std::string& nick) {
  auto it = w.lobby_of.find(nick);
  if (it == w.lobby_of.end()) return;
  // The key is copied before the erase, which invalidates `it`. The map entry goes first, so a
  // nick whose lobby no longer exists is still freed.
  const std::string key = it->second;
  w.lobby_of.erase(it);
  bool cohort = false;
  std::int64_t id = 0;
  Lobby* l = lobby_for(w, key, cohort, id);
  if (l == nullptr) return;
  // The leaver is removed before the push, so it does not receive its own removal.
  std::erase_if(l->members, [&](const auto& m) { return m.nick.str() == nick; });
  const Nick n = Nick::from_stored(nick);
  push_members(w, *l, cohort ? ServerMsg(server::CohortLobbyMemberRemoved{id, n})
                             : ServerMsg(server::ThreadLobbyMemberRemoved{id, n}));
}

std::optional<Replies> lobbies(World& w, LinkInfo& link, std::optional<OpId> op, const ClientMsg& m) {
  // This relies on the caller having signed the link in, since `link.nick` is dereferenced without
  // a check.
  const std::string& nick = *link.nick;
  if (const auto* j = m.get_if<client::ThreadLobbyJoin>()) {
    auto it = w.lobbies.find(j->thread_id);
    if (it == w.lobbies.end()) return refused(op);
    Lobby& l = it->second;
    enter(w, l, thread_key(j->thread_id), nick,
          ServerMsg(server::ThreadLobbyMemberAdded{j->thread_id, Nick::from_stored(nick)}));
    // The joiner receives the roster, itself included, and the history oldest first.
    Replies out{ServerMsg(server::ThreadLobbyJoined{j->thread_id, l.members, {l.recent.begin(), l.recent.end()}})};
    for (auto& r : op_result(op)) out.push_back(std::move(r));
    return out;
  }
  if (const auto* j = m.get_if<client::CohortLobbyJoin>()) {
    auto it = w.cohorts.find(j->cohort_id);
    // A cohort join also needs the nick in the cohort's `allowed` set; a nick outside it is
    // refused the same way as a missing cohort.
    if (it == w.cohorts.end() || !it->second.allowed.contains(nick)) return refused(op);
    Lobby& l = it->second.lobby;
    enter(w, l, cohort_key(j->cohort_id), nick,
          ServerMsg(server::CohortLobbyMemberAdded{j->cohort_id, Nick::from_stored(nick)}));
    std::vector<tosk_protocol::CohortChatEntry> history;
    // The stored thread-shaped lines are repacked into cohort entries carrying this cohort's id.
    for (const auto& line : l.recent) history.push_back({line.id, j->cohort_id, line.nick, line.text, line.ts});
    Replies out{ServerMsg(server::CohortLobbyJoined{j->cohort_id, l.members, std::move(history)})};
    for (auto& r : op_result(op)) out.push_back(std::move(r));
    return out;
  }
  // Either leave message leaves whatever lobby the nick is in, whichever one it names; leaving
  // while in none still answers success.
  if (m.is<client::ThreadLobbyLeave>() || m.is<client::CohortLobbyLeave>()) {
    leave_lobby(w, nick);
    return op_result(op);
  }
  if (const auto* s = m.get_if<client::ThreadLobbySay>()) {
    auto it = w.lobbies.find(s->thread_id);
    // Saying requires the nick's current lobby to be exactly this thread's key.
    if (it == w.lobbies.end() || w.lobby_of[nick] != thread_key(s->thread_id)) {
      return op_result(op, ProtocolErrorCode::NotMember);
    }
    say(w, it->second, false, s->thread_id, nick, s->text);
    return op_result(op);
  }
  if (const auto* s = m.get_if<client::CohortLobbySay>()) {
    auto it = w.cohorts.find(s->cohort_id);
    if (it == w.cohorts.end() || w.lobby_of[nick] != cohort_key(s->cohort_id)) {
      return op_result(op, ProtocolErrorCode::NotMember);
    }
    say(w, it->second.lobby, true, s->cohort_id, nick, s->text);
    return op_result(op);
  }
  return std::nullopt;
}

}  // namespace ops

// Each area's control handler is tried in turn, and the first one that returns a value wins, so
// only unclaimed `say` and `close-lobby` reach the code below. An empty string reports success;
// any other returned string is an error or usage text.
std::optional<std::string> World::control(const std::string& cmd, const std::string& rest) {
  if (auto r = ops::dm_control(*this, cmd, rest)) return r;
  if (auto r = ops::signal_control(*this, cmd, rest)) return r;
  if (auto r = ops::play_control(*this, cmd, rest)) return r;
  if (auto r = ops::reuse_control(*this, cmd, rest)) return r;
  if (cmd != "say" && cmd != "close-lobby") return std::nullopt;
  std::int64_t id = 0;
  const auto sp = rest.find(' ');
  const std::string first = rest.substr(0, sp);
  // The thread id must be the whole first word. For example, "12 bob hi" gives 12, while "12x"
  // parses only partly and is rejected.
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), id);
  if (ec != std::errc{} || end != first.data() + first.size()) return "bad thread id";
  auto it = lobbies.find(id);
  if (it == lobbies.end()) return "no lobby for that thread";
  // Closing tells the members, frees each member's `lobby_of` entry and drops the lobby. Only
  // thread lobbies are found here, so a cohort lobby cannot be closed this way.
  if (cmd == "close-lobby") {
    push_members(*this, it->second, ServerMsg(server::ThreadLobbyClosed{id}));
    for (const auto& m : it->second.members) lobby_of.erase(m.nick.str());
    lobbies.erase(it);
    return std::string();
  }
  // After the id, the nick is the next word and everything after it, spaces included, is the text.
  // For example, "7 ann hello there" says "hello there" as ann in thread 7; ann need not be a
  // member.
  if (sp == std::string::npos) return "say <thread> <nick> <text>";
  const std::string tail = rest.substr(sp + 1);
  const auto sp2 = tail.find(' ');
  if (sp2 == std::string::npos) return "say <thread> <nick> <text>";
  say(*this, it->second, false, id, tail.substr(0, sp2), tail.substr(sp2 + 1));
  return std::string();
}

}  // namespace tosk_standin
