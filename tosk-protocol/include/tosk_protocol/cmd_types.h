// Field types that several local commands share: whom a message or the focus
// is aimed at (`Target`), which inbox records a `recv` returns (`RecvFilter`)
// and a partial change of the user's settings (`ConfigPatch`). Plain values;
// thread-safe to copy.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "tosk_protocol/codec/codec.h"

namespace tosk_protocol::cmd {

// A nick: the target of a direct message.
struct PeerTarget {
  static constexpr std::string_view wire_name = "peer";
  static constexpr bool newtype = true;
  std::string value;
  friend bool operator==(const PeerTarget&, const PeerTarget&) = default;
};

// A room id.
struct RoomTarget {
  static constexpr std::string_view wire_name = "room";
  static constexpr bool newtype = true;
  std::string value;
  friend bool operator==(const RoomTarget&, const RoomTarget&) = default;
};

// Binary: index (0 peer, 1 room), then the text. JSON: {"peer":"bob"}.
struct Target : OneOf<PeerTarget, RoomTarget> {
  using OneOf::OneOf;
  static constexpr std::string_view type_name = "Target";

  static Target peer(std::string nick) { return PeerTarget{std::move(nick)}; }
  static Target room(std::string room_id) { return RoomTarget{std::move(room_id)}; }

  bool is_peer() const { return is<PeerTarget>(); }
  // The nick or the room id.
  const std::string& text() const {
    if (const auto* p = get_if<PeerTarget>()) return p->value;
    return std::get<RoomTarget>(value).value;
  }
};

// Which records a `recv` keeps. Binary: the index alone; JSON: the name.
enum class RecvFilter : std::uint8_t {
  all,     // every record read
  for_me,  // records that mention or address the user
  dm,      // direct-message conversations
  board,   // cohort-board conversations
};

// A partial change of the settings; an absent field leaves its setting alone.
struct ConfigPatch {
  static constexpr std::string_view type_name = "ConfigPatch";
  std::optional<std::string> server;
  std::optional<bool> remember_login;
  std::optional<bool> dm_relay;
  std::optional<bool> agent_events;

  static constexpr auto fields() {
    return std::tuple{Field{"server", &ConfigPatch::server},
                      Field{"remember_login", &ConfigPatch::remember_login},
                      Field{"dm_relay", &ConfigPatch::dm_relay},
                      Field{"agent_events", &ConfigPatch::agent_events}};
  }
  // True when the patch changes nothing.
  bool empty() const { return !server && !remember_login && !dm_relay && !agent_events; }
  friend bool operator==(const ConfigPatch&, const ConfigPatch&) = default;
};

}  // namespace tosk_protocol::cmd

namespace tosk_protocol {

template <>
struct EnumNames<cmd::RecvFilter> {
  static constexpr std::array<std::string_view, 4> names{"All", "ForMe", "Dm", "Board"};
};

}  // namespace tosk_protocol
