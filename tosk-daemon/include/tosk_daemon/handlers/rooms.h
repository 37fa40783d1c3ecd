// Handlers of the private room commands: open a room and invite a peer, join
// one from its id, leave or destroy it, and read the rooms, their messages
// and transcripts. Each runs as its own task; the room machinery itself is
// room synchronisation's.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_daemon/dispatch/dispatch.h"
#include "tosk_protocol/ids.h"

namespace tosk_daemon::handlers {

namespace c = tosk_protocol::cmd;

rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::RoomNew cmd);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::RoomAccept cmd);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::RoomLeave cmd);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::RoomDestroy cmd);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::RoomList);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::RoomMessages cmd);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::RoomTranscript cmd);

namespace room {

inline constexpr std::string_view archived_marker = "(archived — room destroyed; transcript preserved)";

// Every leading "rdz_" stripped, then exactly 32 hex digits; none otherwise.
std::optional<tosk_protocol::RendezvousHash> hash_from_room_id(std::string_view id);
std::vector<std::string> prepend_archived_marker(std::vector<std::string> lines);

}  // namespace room
}  // namespace tosk_daemon::handlers
