// What one daemon tells another, over a tunnel or sealed through the relay:
// the 19 `PeerMessage` kinds (chat lines and their acknowledgements, room
// liveness and event-graph replication, invitations, endpoint hints and file
// transfer). Both ends read these bytes, so every variant keeps its index (its
// position in `PeerMessage`) and every field its order. Plain values;
// thread-safe to copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/room_event.h"
#include "tosk_protocol/roster.h"
#include "tosk_protocol/time.h"

namespace tosk_protocol::peer {

using TransferId = ByteArray<16>;
using ContentHash = ByteArray<32>;  // BLAKE3 of a whole file

namespace wire_room {
struct Dm {
  static constexpr std::string_view wire_name = "Dm";
  static constexpr bool unit = true;
  friend bool operator==(const Dm&, const Dm&) = default;
};
struct Lobby {
  static constexpr std::string_view wire_name = "Lobby";
  static constexpr bool newtype = true;
  std::int64_t value = 0;
  friend bool operator==(const Lobby&, const Lobby&) = default;
};
struct Private {
  static constexpr std::string_view wire_name = "Private";
  static constexpr bool newtype = true;
  RendezvousHash value;
  friend bool operator==(const Private&, const Private&) = default;
};
}  // namespace wire_room

// Where a chat line belongs: a direct message, a numbered lobby or a private
// room.
struct WireRoom : OneOf<wire_room::Dm, wire_room::Lobby, wire_room::Private> {
  using OneOf::OneOf;
};

namespace msg {

struct Chat {
  static constexpr std::string_view wire_name = "Chat";
  WireRoom room;
  std::string text;
  TimestampMs timestamp = 0;
  std::uint64_t msg_id = 0;  // the sender's number for the line, echoed by Ack
  static constexpr auto fields() {
    return std::tuple{Field{"room", &Chat::room}, Field{"text", &Chat::text},
                      Field{"timestamp", &Chat::timestamp}, Field{"msg_id", &Chat::msg_id}};
  }
  friend bool operator==(const Chat&, const Chat&) = default;
};

struct Typing {
  static constexpr std::string_view wire_name = "Typing";
  static constexpr bool unit = true;
  friend bool operator==(const Typing&, const Typing&) = default;
};

struct Ack {
  static constexpr std::string_view wire_name = "Ack";
  std::uint64_t msg_id = 0;
  static constexpr auto fields() { return std::tuple{Field{"msg_id", &Ack::msg_id}}; }
  friend bool operator==(const Ack&, const Ack&) = default;
};

struct Quit {
  static constexpr std::string_view wire_name = "Quit";
  static constexpr bool unit = true;
  friend bool operator==(const Quit&, const Quit&) = default;
};

struct Heartbeat {
  static constexpr std::string_view wire_name = "Heartbeat";
  RendezvousHash hash;
  TimestampMs ts = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"hash", &Heartbeat::hash}, Field{"ts", &Heartbeat::ts}};
  }
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

struct Destroyed {
  static constexpr std::string_view wire_name = "Destroyed";
  RendezvousHash hash;
  static constexpr auto fields() { return std::tuple{Field{"hash", &Destroyed::hash}}; }
  friend bool operator==(const Destroyed&, const Destroyed&) = default;
};

// Address texts at which the sender can be reached.
struct PeerHint {
  static constexpr std::string_view wire_name = "PeerHint";
  ByteArray<32> nick_hash{};
  std::vector<std::string> endpoints;
  static constexpr auto fields() {
    return std::tuple{Field{"nick_hash", &PeerHint::nick_hash}, Field{"endpoints", &PeerHint::endpoints}};
  }
  friend bool operator==(const PeerHint&, const PeerHint&) = default;
};

// `name` is the sender's proposal; a receiver passes it through
// `safe_file_name` before it touches a disk.
struct FileOffer {
  static constexpr std::string_view wire_name = "FileOffer";
  TransferId transfer_id{};
  std::string name;
  std::uint64_t size = 0;
  ContentHash hash{};
  static constexpr auto fields() {
    return std::tuple{Field{"transfer_id", &FileOffer::transfer_id}, Field{"name", &FileOffer::name},
                      Field{"size", &FileOffer::size}, Field{"hash", &FileOffer::hash}};
  }
  friend bool operator==(const FileOffer&, const FileOffer&) = default;
};

struct FileAccept {
  static constexpr std::string_view wire_name = "FileAccept";
  TransferId transfer_id{};
  std::uint64_t resume_from = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"transfer_id", &FileAccept::transfer_id},
                      Field{"resume_from", &FileAccept::resume_from}};
  }
  friend bool operator==(const FileAccept&, const FileAccept&) = default;
};

struct FileReject {
  static constexpr std::string_view wire_name = "FileReject";
  TransferId transfer_id{};
  std::string reason;
  static constexpr auto fields() {
    return std::tuple{Field{"transfer_id", &FileReject::transfer_id}, Field{"reason", &FileReject::reason}};
  }
  friend bool operator==(const FileReject&, const FileReject&) = default;
};

struct FileChunk {
  static constexpr std::string_view wire_name = "FileChunk";
  TransferId transfer_id{};
  std::uint64_t offset = 0;
  Bytes data;
  static constexpr auto fields() {
    return std::tuple{Field{"transfer_id", &FileChunk::transfer_id}, Field{"offset", &FileChunk::offset},
                      Field{"data", &FileChunk::data}};
  }
  friend bool operator==(const FileChunk&, const FileChunk&) = default;
};

struct FileAck {
  static constexpr std::string_view wire_name = "FileAck";
  TransferId transfer_id{};
  std::uint64_t received_bytes = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"transfer_id", &FileAck::transfer_id},
                      Field{"received_bytes", &FileAck::received_bytes}};
  }
  friend bool operator==(const FileAck&, const FileAck&) = default;
};

struct FileDone {
  static constexpr std::string_view wire_name = "FileDone";
  TransferId transfer_id{};
  static constexpr auto fields() { return std::tuple{Field{"transfer_id", &FileDone::transfer_id}}; }
  friend bool operator==(const FileDone&, const FileDone&) = default;
};

struct FileCancel {
  static constexpr std::string_view wire_name = "FileCancel";
  TransferId transfer_id{};
  static constexpr auto fields() { return std::tuple{Field{"transfer_id", &FileCancel::transfer_id}}; }
  friend bool operator==(const FileCancel&, const FileCancel&) = default;
};

// One signed event; the receiver verifies it before accepting it.
struct RoomEventMsg {
  static constexpr std::string_view wire_name = "RoomEvent";
  ::tosk_protocol::RoomEvent event;
  static constexpr auto fields() { return std::tuple{Field{"event", &RoomEventMsg::event}}; }
  friend bool operator==(const RoomEventMsg&, const RoomEventMsg&) = default;
};

// The sender's current heads (event ids without children) of a room.
struct RoomHeads {
  static constexpr std::string_view wire_name = "RoomHeads";
  RendezvousHash room;
  std::vector<EventId> heads;
  static constexpr auto fields() {
    return std::tuple{Field{"room", &RoomHeads::room}, Field{"heads", &RoomHeads::heads}};
  }
  friend bool operator==(const RoomHeads&, const RoomHeads&) = default;
};

struct RoomWant {
  static constexpr std::string_view wire_name = "RoomWant";
  RendezvousHash room;
  std::vector<EventId> want;  // events the sender lacks
  std::vector<EventId> have;  // events the sender holds
  static constexpr auto fields() {
    return std::tuple{Field{"room", &RoomWant::room}, Field{"want", &RoomWant::want},
                      Field{"have", &RoomWant::have}};
  }
  friend bool operator==(const RoomWant&, const RoomWant&) = default;
};

struct RoomEvents {
  static constexpr std::string_view wire_name = "RoomEvents";
  RendezvousHash room;
  std::vector<::tosk_protocol::RoomEvent> events;
  static constexpr auto fields() {
    return std::tuple{Field{"room", &RoomEvents::room}, Field{"events", &RoomEvents::events}};
  }
  friend bool operator==(const RoomEvents&, const RoomEvents&) = default;
};

struct RoomInvite {
  static constexpr std::string_view wire_name = "RoomInvite";
  RendezvousHash hash;
  ChatMode mode = ChatMode::Chat;
  std::string from_nick;
  std::optional<std::string> name;  // the room's label
  static constexpr auto fields() {
    return std::tuple{Field{"hash", &RoomInvite::hash}, Field{"mode", &RoomInvite::mode},
                      Field{"from_nick", &RoomInvite::from_nick}, Field{"name", &RoomInvite::name}};
  }
  friend bool operator==(const RoomInvite&, const RoomInvite&) = default;
};

}  // namespace msg

// The position of each alternative is its wire index (0..18).
struct PeerMessage
    : OneOf<msg::Chat, msg::Typing, msg::Ack, msg::Quit, msg::Heartbeat, msg::Destroyed, msg::PeerHint,
            msg::FileOffer, msg::FileAccept, msg::FileReject, msg::FileChunk, msg::FileAck, msg::FileDone,
            msg::FileCancel, msg::RoomEventMsg, msg::RoomHeads, msg::RoomWant, msg::RoomEvents,
            msg::RoomInvite> {
  using OneOf::OneOf;
  TOSK_ONE_OF_OUT_OF_LINE(PeerMessage);

  // The room whose state a room-scoped message concerns (Heartbeat,
  // Destroyed, RoomHeads, RoomWant, RoomEvents by their first field,
  // RoomEvent by its event's room); nothing for the other kinds. The receiver
  // acts on such a message only for a room it holds whose roster lists the
  // sender.
  std::optional<RendezvousHash> scope_room() const;
};

}  // namespace tosk_protocol::peer

namespace tosk_protocol {
TOSK_CODEC_OUT_OF_LINE(peer::PeerMessage);
}  // namespace tosk_protocol

namespace tosk_protocol::peer {
static_assert(std::variant_size_v<PeerMessage::variant_type> == 19);

}  // namespace tosk_protocol::peer
