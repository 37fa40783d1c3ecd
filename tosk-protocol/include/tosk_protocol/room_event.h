// Signed room events: one node of a private room's event graph. An event
// names its room, the events it follows (parents, ascending), its time, its
// author's Ed25519 key and nick, and what happened; the signature covers a
// canonical byte preimage, and the event id is the BLAKE3 hash of that
// preimage. Plain values and pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/crypto/ed25519.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/time.h"

namespace tosk_protocol {

using EventId = ByteArray<32>;

inline constexpr std::size_t room_event_max_parents = 16;
inline constexpr std::size_t room_event_max_nick = 42;
inline constexpr std::size_t room_event_max_text = 8192;
inline constexpr std::size_t room_event_max_preimage = 12288;
inline constexpr std::string_view room_event_tag = "tosk-room-event-v1";

namespace room_event_kind {

struct Created {
  static constexpr std::string_view wire_name = "Created";
  PeerKey peer_key;
  static constexpr auto fields() { return std::tuple{Field{"peer_key", &Created::peer_key}}; }
  friend bool operator==(const Created&, const Created&) = default;
};
struct Joined {
  static constexpr std::string_view wire_name = "Joined";
  PeerKey peer_key;
  static constexpr auto fields() { return std::tuple{Field{"peer_key", &Joined::peer_key}}; }
  friend bool operator==(const Joined&, const Joined&) = default;
};
struct Message {
  static constexpr std::string_view wire_name = "Message";
  std::string text;
  static constexpr auto fields() { return std::tuple{Field{"text", &Message::text}}; }
  friend bool operator==(const Message&, const Message&) = default;
};
struct Left {
  static constexpr std::string_view wire_name = "Left";
  static constexpr bool unit = true;
  friend bool operator==(const Left&, const Left&) = default;
};
struct Destroyed {
  static constexpr std::string_view wire_name = "Destroyed";
  static constexpr bool unit = true;
  friend bool operator==(const Destroyed&, const Destroyed&) = default;
};

}  // namespace room_event_kind

// What happened; the binary index is the variant's position here.
struct RoomEventKind : OneOf<room_event_kind::Created, room_event_kind::Joined,
                             room_event_kind::Message, room_event_kind::Left,
                             room_event_kind::Destroyed> {
  using OneOf::OneOf;
};

// Why `RoomEvent::verify` refused an event.
enum class RejectReason {
  TooManyParents,
  ParentsNotAscending,
  TextTooLong,
  NickTooLong,
  EventTooLarge,
  BadKey,
  BadSignature,
};
// "too many parents", "parents not strictly ascending", ...
std::string_view display(RejectReason r);

struct RoomEvent {
  RendezvousHash room;
  std::vector<EventId> parents;  // strictly ascending, at most 16
  TimestampMs ts = 0;
  ByteArray<32> sender_sign_key{};  // Ed25519 public key
  std::string sender_nick;          // as the author gave it; not re-validated
  RoomEventKind kind;
  Sig64 sig;

  static constexpr auto fields() {
    return std::tuple{Field{"room", &RoomEvent::room},
                      Field{"parents", &RoomEvent::parents},
                      Field{"ts", &RoomEvent::ts},
                      Field{"sender_sign_key", &RoomEvent::sender_sign_key},
                      Field{"sender_nick", &RoomEvent::sender_nick},
                      Field{"kind", &RoomEvent::kind},
                      Field{"sig", &RoomEvent::sig}};
  }

  // A complete signed event. Parents are sorted and de-duplicated first; the
  // limits of verify() are not checked.
  static RoomEvent sign(const RendezvousHash& room, std::vector<EventId> parents, TimestampMs ts,
                        std::string sender_nick, RoomEventKind kind,
                        const crypto::Ed25519SigningKey& key);

  // The event id, or the first reason to refuse the event, checked in a fixed
  // order: parent count, parent order, nick length, text length, preimage
  // size, key, signature.
  std::expected<EventId, RejectReason> verify() const;

  // BLAKE3 of the preimage; checks nothing.
  EventId event_id() const;

  // The signed bytes: newline-ended lines (tag, room hex, ts, key hex, nick
  // length, nick, parent count, parents hex, kind index, data length) then
  // the kind's raw data with no newline. The signature is not part of it.
  Bytes preimage() const;

  friend bool operator==(const RoomEvent&, const RoomEvent&) = default;
};

}  // namespace tosk_protocol
