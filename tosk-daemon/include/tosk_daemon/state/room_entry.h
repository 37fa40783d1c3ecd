// One room that is active on this device, as the room registry keeps it: a
// private room replicated between members, or the relay lobby the user is in.
// Plain value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tosk_protocol/ids.h"
#include "tosk_protocol/room_list_item.h"
#include "tosk_protocol/roster.h"
#include "tosk_protocol/time.h"

namespace tosk_daemon::state::types {

inline constexpr std::string_view relay_host = "(relay)";

struct RoomEntry {
  // "rdz_" and the room key's hex for a private room; the conversation key
  // for a lobby.
  std::string id;
  std::optional<std::string> name;
  std::string host;  // "(relay)" for a relay lobby
  std::optional<std::string> code;
  std::vector<tosk_protocol::RosterEntry> members;  // roster order
  std::optional<tosk_protocol::TimestampMs> last_msg_ts;
  // Present for a private room replicated between members.
  std::optional<tosk_protocol::RendezvousHash> mesh_hash;

  // The list form clients see: the roster's nicks, no root hash.
  tosk_protocol::RoomListItem to_list_item() const;

  friend bool operator==(const RoomEntry&, const RoomEntry&) = default;
};

}  // namespace tosk_daemon::state::types
