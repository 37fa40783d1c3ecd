// Who is present where: members of a live lobby (`RosterEntry`), devices
// registered under a rendezvous point, which are a private room's members
// (`PeerRecord`), the rendezvous point's mode (`ChatMode`), and the rule by
// which every member picks the same room host on its own (`elect_host`).
// Plain values and pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/time.h"

namespace tosk_protocol {

// The mode of a rendezvous point; it has a single variant, so it is always
// the byte 0x00 on the wire and any other index is refused.
enum class ChatMode : std::uint8_t { Chat };

template <>
struct EnumNames<ChatMode> {
  static constexpr std::array<std::string_view, 1> names = {"chat"};
};

// The text form for logs: "Chat".
std::string_view display(ChatMode mode);

struct RosterEntry {
  Nick nick;
  TimestampSecs joined_ts = 0;

  static constexpr auto fields() {
    return std::tuple{Field{"nick", &RosterEntry::nick}, Field{"joined_ts", &RosterEntry::joined_ts}};
  }
  friend bool operator==(const RosterEntry&, const RosterEntry&) = default;
};

struct PeerRecord {
  Nick nick;
  PeerKey peer_key;
  // When the device registered under the rendezvous point: the join time.
  TimestampSecs registered_ts = 0;

  static constexpr auto fields() {
    return std::tuple{Field{"nick", &PeerRecord::nick}, Field{"peer_key", &PeerRecord::peer_key},
                      Field{"registered_ts", &PeerRecord::registered_ts}};
  }
  friend bool operator==(const PeerRecord&, const PeerRecord&) = default;
};

// The room host: the minimum of `peers` by (registered_ts, peer_key bytes),
// the earliest of exact duplicates; the nick plays no part. Every device must
// reach the same answer for the same roster, whatever its order. Null for an
// empty list; otherwise points into `peers`, which must outlive the result.
const PeerRecord* elect_host(std::span<const PeerRecord> peers);

}  // namespace tosk_protocol
