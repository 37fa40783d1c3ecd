/*
 * Tracks the one relay lobby the daemon is in, a thread or a cohort, as a room entry plus its
 * conversation behind an async mutex. set_active replaces the whole state, note_member edits the
 * roster only while the given key is still the active one, and the getters return copies read
 * under the lock. current_thread and current_cohort split current_convo by kind.
 */
#include "tosk_daemon/state/lobby.h"

namespace tosk_daemon::state::lobby {

tosk_protocol::Convo lobby_convo(LobbyKind kind, std::int64_t id) {
  // Any kind other than thread is taken as a cohort.
  if (kind == LobbyKind::thread) return tosk_protocol::Convo(tosk_protocol::convo::Room{id});
  return tosk_protocol::Convo(tosk_protocol::convo::Cohort{id});
}

rt::Task<ActiveIds> LobbyState::set_active(tosk_protocol::Convo convo,
                                           std::vector<tosk_protocol::RosterEntry> roster) {
  // The conversation key serves as the entry's id and name, and it is returned as both ids.
  std::string key = convo.key();
  types::RoomEntry entry{.id = key,
                         .name = key,
                         .host = std::string(types::relay_host),
                         .code = std::nullopt,
                         .members = std::move(roster),
                         .last_msg_ts = std::nullopt,
                         .mesh_hash = std::nullopt};
  // Built before locking, so the lock covers only the swap.
  Inner fresh{std::move(entry), std::move(convo)};
  {
    auto guard = co_await mu_.lock();
    std::swap(inner_, fresh);
  }
  // `fresh` now holds the previous lobby, dropped with the lock released.
  co_return ActiveIds{key, key};
}

rt::Task<void> LobbyState::clear() {
  // Declared before the guard, so the previous state is destroyed after the guard has released the
  // lock.
  Inner old;
  auto guard = co_await mu_.lock();
  std::swap(inner_, old);
}

rt::Task<bool> LobbyState::note_member(std::string key, tosk_protocol::Nick nick, bool present,
                                       tosk_protocol::TimestampSecs ts) {
  auto guard = co_await mu_.lock();
  // A change for a lobby that is no longer active is ignored; the result tells whether the roster
  // changed.
  if (!inner_.entry || inner_.entry->id != key) co_return false;
  auto& members = inner_.entry->members;
  auto at = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.nick == nick; });
  if (present) {
    // The relay may repeat a row after a reconnect: one entry per nick.
    if (at != members.end()) co_return false;
    members.push_back(tosk_protocol::RosterEntry{std::move(nick), ts});
    co_return true;
  }
  // A leave for a nick that is not listed changes nothing.
  if (at == members.end()) co_return false;
  members.erase(at);
  co_return true;
}

rt::Task<std::optional<types::RoomEntry>> LobbyState::active_entry() {
  auto guard = co_await mu_.lock();
  co_return inner_.entry;
}

rt::Task<std::optional<std::string>> LobbyState::active_room_id() {
  auto guard = co_await mu_.lock();
  if (!inner_.entry) co_return std::nullopt;
  co_return inner_.entry->id;
}

rt::Task<std::optional<tosk_protocol::Convo>> LobbyState::current_convo() {
  auto guard = co_await mu_.lock();
  co_return inner_.convo;
}

rt::Task<std::optional<std::int64_t>> LobbyState::current_thread() {
  // current_convo takes and releases the lock itself, so the lock is not held across the checks
  // below.
  auto convo = co_await current_convo();
  if (!convo) co_return std::nullopt;
  if (const auto* room = convo->get_if<tosk_protocol::convo::Room>()) co_return room->value;
  co_return std::nullopt;
}

rt::Task<std::optional<std::int64_t>> LobbyState::current_cohort() {
  auto convo = co_await current_convo();
  if (!convo) co_return std::nullopt;
  if (const auto* c = convo->get_if<tosk_protocol::convo::Cohort>()) co_return c->value;
  co_return std::nullopt;
}

}  // namespace tosk_daemon::state::lobby
