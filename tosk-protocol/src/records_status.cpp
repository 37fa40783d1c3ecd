/*
 * Gives status text for relay link states, the nick to display, and the room list shown in status.
 */
#include "tosk_protocol/records_status.h"

#include <array>

#include "tosk_protocol/convo.h"

namespace tosk_protocol {

std::string_view text(RelayLink s) {
  static constexpr std::array<std::string_view, 4> names = {"down", "reconnecting", "connected",
                                                            "updating"};
  return names[static_cast<std::size_t>(s)];
}

// An empty configured nick also falls back to the anonymous one.
std::string nick_or_anon(const std::optional<std::string>& configured) {
  if (configured && !configured->empty()) return *configured;
  return std::string(anon_nick);
}

bool is_numbered_room_key(std::string_view id) {
  return numeric_id(id, "#").has_value();
}

// Drops rooms whose id `numeric_id` reads with the "#" prefix. The rest are copied in order with
// `root_hash_short` cleared.
std::vector<RoomListItem> status_rooms(const std::vector<RoomListItem>& registry) {
  std::vector<RoomListItem> out;
  out.reserve(registry.size());
  for (const auto& item : registry) {
    if (is_numbered_room_key(item.id)) continue;
    out.push_back(item);
    out.back().root_hash_short.reset();
  }
  return out;
}

}  // namespace tosk_protocol
