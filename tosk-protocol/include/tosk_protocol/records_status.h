// The status and snapshot records: who the user is, what is focused, which
// rooms are known, the relay link and sign-in state, the flux balance, and
// (snapshot) contacts and recent chat. Plain values; written by the daemon,
// read back only from the binary form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/event.h"
#include "tosk_protocol/flux.h"
#include "tosk_protocol/records_focus.h"
#include "tosk_protocol/room_list_item.h"

namespace tosk_protocol {

// The nick shown when the settings hold none.
inline constexpr std::string_view anon_nick = "anon";

// The relay link's states, by index; only the text travels.
enum class RelayLink : std::uint8_t { down, reconnecting, connected, updating };
std::string_view text(RelayLink s);

struct StatusResponse {
  std::string nick;
  std::optional<FocusTarget> focus;
  std::vector<RoomListItem> rooms;  // see `status_rooms`
  std::string relay;                // "down", "reconnecting", "connected", "updating"
  bool authenticated = false;
  std::optional<std::string> auth_error;  // the refusal text, only when refused
  std::optional<u128> flux;               // a plain number, not decimal text
  // The policy the daemon enforces, when the file it read at start holds
  // members the format does not know: "{file} has members … nothing: {list}".
  // Last, so a reader that predates it stops before it.
  std::optional<std::string> policy_notice;

  static constexpr auto fields() {
    return std::tuple{Field{"nick", &StatusResponse::nick},
                      Field{"focus", &StatusResponse::focus},
                      Field{"rooms", &StatusResponse::rooms},
                      Field{"relay", &StatusResponse::relay},
                      Field{"authenticated", &StatusResponse::authenticated},
                      Field{"auth_error", &StatusResponse::auth_error},
                      Field{"flux", &StatusResponse::flux},
                      Field{"policy_notice", &StatusResponse::policy_notice}};
  }
  friend bool operator==(const StatusResponse&, const StatusResponse&) = default;
};

struct SnapshotResponse {
  std::string nick;
  std::string fingerprint;  // short fingerprint of the device key (11 bytes)
  std::optional<FocusTarget> focus;
  std::vector<RoomListItem> rooms;  // see `status_rooms`
  std::vector<std::string> contacts;
  wire::EventMap recent;  // conversation key -> backlog, oldest first
  bool authenticated = false;
  std::optional<std::string> auth_error;
  std::optional<u128> flux;

  static constexpr auto fields() {
    return std::tuple{Field{"nick", &SnapshotResponse::nick},
                      Field{"fingerprint", &SnapshotResponse::fingerprint},
                      Field{"focus", &SnapshotResponse::focus},
                      Field{"rooms", &SnapshotResponse::rooms},
                      Field{"contacts", &SnapshotResponse::contacts},
                      Field{"recent", &SnapshotResponse::recent},
                      Field{"authenticated", &SnapshotResponse::authenticated},
                      Field{"auth_error", &SnapshotResponse::auth_error},
                      Field{"flux", &SnapshotResponse::flux}};
  }
  friend bool operator==(const SnapshotResponse&, const SnapshotResponse&) = default;
};

// The configured nick, or "anon" when there is none.
std::string nick_or_anon(const std::optional<std::string>& configured);

// True for an id that reads as a numbered room key ("#" and a number).
bool is_numbered_room_key(std::string_view id);

// The room list of status and snapshot: registry entries in the given order,
// without numbered rooms, and never a root hash (only the room list response
// carries one).
std::vector<RoomListItem> status_rooms(const std::vector<RoomListItem>& registry);

}  // namespace tosk_protocol
