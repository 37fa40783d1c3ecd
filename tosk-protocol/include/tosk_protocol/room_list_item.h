// One known room as clients see it: in the room list response, the status
// and snapshot responses, and the room list event. A plain value; the binary
// form is its fields in order, the JSON forms always carry all seven members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/time.h"

namespace tosk_protocol {

struct RoomListItem {
  // "rdz_" and 32 hex digits for a private room; a lobby's conversation key.
  std::string id;
  std::optional<std::string> name;
  // The member that currently hosts the room (display text, not re-checked).
  std::string host;
  // The join code: the id's 32 hex digits, when this device knows them.
  std::optional<std::string> code;
  // Member nicks in roster order.
  std::vector<std::string> members;
  // Time of the latest chat message published for the room.
  std::optional<TimestampMs> last_msg_ts;
  // First 12 hex digits of the room graph's root hash; only the room list
  // response fills it.
  std::optional<std::string> root_hash_short;

  static constexpr auto fields() {
    return std::tuple{Field{"id", &RoomListItem::id},
                      Field{"name", &RoomListItem::name},
                      Field{"host", &RoomListItem::host},
                      Field{"code", &RoomListItem::code},
                      Field{"members", &RoomListItem::members},
                      Field{"last_msg_ts", &RoomListItem::last_msg_ts},
                      Field{"root_hash_short", &RoomListItem::root_hash_short}};
  }
  friend bool operator==(const RoomListItem&, const RoomListItem&) = default;
};

}  // namespace tosk_protocol
