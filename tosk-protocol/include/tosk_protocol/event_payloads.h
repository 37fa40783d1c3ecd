// The records that carry the body of a client event, and the two records that
// the contacts and transfer list responses are made of. Each declares its
// fields once; that list drives the compact binary form, the JSON text form
// (members in field order) and the JSON value form (members sorted by name).
// Only the binary form is ever read back. Plain values: copy freely, encode
// from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/room_list_item.h"
#include "tosk_protocol/roster.h"
#include "tosk_protocol/time.h"

namespace tosk_protocol::wire::payloads {

// Which way a file moves, seen from this side. JSON keeps the capitals.
enum class TransferDirection : std::uint8_t { Sending, Receiving };

// One line of a room's or a lobby's chat.
struct PeerMessageData {
  std::string room_id;
  std::string room_label;
  std::string from;
  std::string text;
  TimestampMs ts = 0;
  // 0 when the line carries no id (room graph lines, relay lobby lines).
  std::uint64_t msg_id = 0;

  static constexpr auto fields() {
    return std::tuple{Field{"room_id", &PeerMessageData::room_id},
                      Field{"room_label", &PeerMessageData::room_label},
                      Field{"from", &PeerMessageData::from},
                      Field{"text", &PeerMessageData::text},
                      Field{"ts", &PeerMessageData::ts},
                      Field{"msg_id", &PeerMessageData::msg_id}};
  }
  friend bool operator==(const PeerMessageData&, const PeerMessageData&) = default;
};

// One direct message. `to` stays empty for received messages: they are all
// addressed to this daemon's user.
struct DmData {
  std::string from;
  std::string to;
  std::string text;
  TimestampMs ts = 0;
  std::uint64_t msg_id = 0;

  static constexpr auto fields() {
    return std::tuple{Field{"from", &DmData::from}, Field{"to", &DmData::to},
                      Field{"text", &DmData::text}, Field{"ts", &DmData::ts},
                      Field{"msg_id", &DmData::msg_id}};
  }
  friend bool operator==(const DmData&, const DmData&) = default;
};

// One member of a roster. The nick is display text, read without nick rules.
struct RosterMember {
  std::string nick;
  TimestampSecs joined_ts = 0;

  static constexpr auto fields() {
    return std::tuple{Field{"nick", &RosterMember::nick},
                      Field{"joined_ts", &RosterMember::joined_ts}};
  }
  friend bool operator==(const RosterMember&, const RosterMember&) = default;
};

// A room's or a lobby's member list, in the order of the roster it came from.
struct RosterData {
  std::string room_id;
  ChatMode mode = ChatMode::Chat;
  // A private room's elected host; read with the nick rules, since it is
  // compared with nicks. Absent for lobbies.
  std::optional<Nick> host;
  std::optional<std::string> name;
  std::vector<RosterMember> members;

  static constexpr auto fields() {
    return std::tuple{Field{"room_id", &RosterData::room_id}, Field{"mode", &RosterData::mode},
                      Field{"host", &RosterData::host}, Field{"name", &RosterData::name},
                      Field{"members", &RosterData::members}};
  }
  friend bool operator==(const RosterData&, const RosterData&) = default;
};

struct PeerLeftData {
  std::string room_id;
  std::string peer;

  static constexpr auto fields() {
    return std::tuple{Field{"room_id", &PeerLeftData::room_id},
                      Field{"peer", &PeerLeftData::peer}};
  }
  friend bool operator==(const PeerLeftData&, const PeerLeftData&) = default;
};

// A notice for people and scripts: a snake_case code and an English sentence.
struct SystemNotice {
  std::string code;
  std::string msg;

  static SystemNotice info(std::string_view code, std::string msg) {
    return SystemNotice{std::string(code), std::move(msg)};
  }

  static constexpr auto fields() {
    return std::tuple{Field{"code", &SystemNotice::code}, Field{"msg", &SystemNotice::msg}};
  }
  friend bool operator==(const SystemNotice&, const SystemNotice&) = default;
};

// The focus: a room, a peer, or (both absent) nothing.
struct FocusChangedData {
  std::optional<std::string> room;
  std::optional<std::string> peer;

  static constexpr auto fields() {
    return std::tuple{Field{"room", &FocusChangedData::room},
                      Field{"peer", &FocusChangedData::peer}};
  }
  friend bool operator==(const FocusChangedData&, const FocusChangedData&) = default;
};

struct LobbyCurrentData {
  std::optional<std::int64_t> thread_id;

  static constexpr auto fields() {
    return std::tuple{Field{"thread_id", &LobbyCurrentData::thread_id}};
  }
  friend bool operator==(const LobbyCurrentData&, const LobbyCurrentData&) = default;
};

struct LobbyResetData {
  std::int64_t thread_id = 0;

  static constexpr auto fields() {
    return std::tuple{Field{"thread_id", &LobbyResetData::thread_id}};
  }
  friend bool operator==(const LobbyResetData&, const LobbyResetData&) = default;
};

struct RoomListData {
  std::vector<RoomListItem> rooms;

  static constexpr auto fields() { return std::tuple{Field{"rooms", &RoomListData::rooms}}; }
  friend bool operator==(const RoomListData&, const RoomListData&) = default;
};

// The relay link's state ("down", "reconnecting", "connected", "updating")
// and the number of operations waiting in the outbox.
struct RelayStateData {
  std::string state;
  std::uint32_t pending_ops = 0;

  static constexpr auto fields() {
    return std::tuple{Field{"state", &RelayStateData::state},
                      Field{"pending_ops", &RelayStateData::pending_ops}};
  }
  friend bool operator==(const RelayStateData&, const RelayStateData&) = default;
};

struct AuthStatusData {
  bool authenticated = false;
  std::optional<std::string> auth_error;

  static constexpr auto fields() {
    return std::tuple{Field{"authenticated", &AuthStatusData::authenticated},
                      Field{"auth_error", &AuthStatusData::auth_error}};
  }
  friend bool operator==(const AuthStatusData&, const AuthStatusData&) = default;
};

// A peer acknowledged the chat message this daemon sent with `msg_id`.
struct DeliveryConfirmedData {
  std::uint64_t msg_id = 0;
  std::string by;

  static constexpr auto fields() {
    return std::tuple{Field{"msg_id", &DeliveryConfirmedData::msg_id},
                      Field{"by", &DeliveryConfirmedData::by}};
  }
  friend bool operator==(const DeliveryConfirmedData&, const DeliveryConfirmedData&) = default;
};

// One contact as clients see it; keys are copied as stored (64 hex digits).
struct ContactTrust {
  std::string nick;
  std::optional<std::string> routing_key_hex;
  std::optional<std::string> verified_key_hex;

  static constexpr auto fields() {
    return std::tuple{Field{"nick", &ContactTrust::nick},
                      Field{"routing_key_hex", &ContactTrust::routing_key_hex},
                      Field{"verified_key_hex", &ContactTrust::verified_key_hex}};
  }
  friend bool operator==(const ContactTrust&, const ContactTrust&) = default;
};

// One file transfer as clients see it. `state` is "pending", "sending" or
// "receiving".
struct TransferSummary {
  std::string transfer_id;
  TransferDirection direction = TransferDirection::Sending;
  std::string peer;
  std::string name;
  std::uint64_t size_bytes = 0;
  std::uint64_t done_bytes = 0;
  std::string state;

  static constexpr auto fields() {
    return std::tuple{Field{"transfer_id", &TransferSummary::transfer_id},
                      Field{"direction", &TransferSummary::direction},
                      Field{"peer", &TransferSummary::peer},
                      Field{"name", &TransferSummary::name},
                      Field{"size_bytes", &TransferSummary::size_bytes},
                      Field{"done_bytes", &TransferSummary::done_bytes},
                      Field{"state", &TransferSummary::state}};
  }
  friend bool operator==(const TransferSummary&, const TransferSummary&) = default;
};

}  // namespace tosk_protocol::wire::payloads

namespace tosk_protocol {

template <>
struct EnumNames<wire::payloads::TransferDirection> {
  static constexpr std::array<std::string_view, 2> names = {"Sending", "Receiving"};
};

}  // namespace tosk_protocol
