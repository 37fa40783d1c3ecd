/*
 * Provides the out-of-line one-of and codec definitions for `PeerMessage`, plus `scope_room`. That
 * function names the room a message concerns for six message kinds and returns nothing for all
 * other kinds.
 */
#include "tosk_protocol/peer/message.h"

namespace tosk_protocol::peer {

std::optional<RendezvousHash> PeerMessage::scope_room() const {
  if (const auto* m = get_if<msg::Heartbeat>()) return m->hash;
  if (const auto* m = get_if<msg::Destroyed>()) return m->hash;
  if (const auto* m = get_if<msg::RoomHeads>()) return m->room;
  if (const auto* m = get_if<msg::RoomWant>()) return m->room;
  if (const auto* m = get_if<msg::RoomEvents>()) return m->room;
  // For a single room event, the room comes from the nested event rather than from the message.
  if (const auto* m = get_if<msg::RoomEventMsg>()) return m->event.room;
  return std::nullopt;
}

TOSK_ONE_OF_OUT_OF_LINE_DEFINE(PeerMessage)

}  // namespace tosk_protocol::peer

namespace tosk_protocol {
TOSK_CODEC_OUT_OF_LINE_DEFINE(peer::PeerMessage)
}  // namespace tosk_protocol
