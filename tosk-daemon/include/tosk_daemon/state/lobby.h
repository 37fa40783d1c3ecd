// The relay lobby the user is in (a board thread's lobby "#N" or a cohort's
// "c#N"): at most one at a time, with its registry-style entry and its
// conversation. Thread-safe: one async mutex over the inner record; every
// operation is awaited and holds the mutex only for a copy or a swap.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tosk_daemon/rt/async_mutex.h"
#include "tosk_daemon/state/room_entry.h"
#include "tosk_protocol/convo.h"
#include "tosk_protocol/roster.h"

namespace tosk_daemon::state::lobby {

// Which relay lobby a join confirmed: a board thread's or a cohort's.
enum class LobbyKind { thread, cohort };

// "#N" for a thread lobby, "c#N" for a cohort lobby.
tosk_protocol::Convo lobby_convo(LobbyKind kind, std::int64_t id);

struct Inner {
  std::optional<types::RoomEntry> entry;
  std::optional<tosk_protocol::Convo> convo;
};

// The lobby's room id and its conversation key: the same text.
struct ActiveIds {
  std::string room_id;
  std::string convo_key;
};

class LobbyState {
 public:
  explicit LobbyState(rt::Executor ex) : mu_(std::move(ex)) {}

  // Makes the lobby of `convo` the active one with that roster, replacing any
  // other; its entry is hosted by "(relay)" and named by its key.
  rt::Task<ActiveIds> set_active(tosk_protocol::Convo convo,
                                 std::vector<tosk_protocol::RosterEntry> roster);
  rt::Task<void> clear();
  // A member of lobby `key` came (`present`, joined at `ts`) or went. Only
  // the active lobby keeps a roster; true when it changed.
  rt::Task<bool> note_member(std::string key, tosk_protocol::Nick nick, bool present, tosk_protocol::TimestampSecs ts);

  rt::Task<std::optional<types::RoomEntry>> active_entry();
  rt::Task<std::optional<std::string>> active_room_id();
  rt::Task<std::optional<tosk_protocol::Convo>> current_convo();
  // The thread id while a thread lobby ("#N") is active.
  rt::Task<std::optional<std::int64_t>> current_thread();
  // The cohort id while a cohort lobby ("c#N") is active.
  rt::Task<std::optional<std::int64_t>> current_cohort();

 private:
  rt::AsyncMutex mu_;
  Inner inner_;  // guarded by mu_
};

}  // namespace tosk_daemon::state::lobby
