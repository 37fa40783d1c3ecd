// What connections report to the daemon, in one queue of `TunnelEvent`s, and
// why a connection ended. Plain values; thread-safe to copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/ids.h"
#include "tosk_p2p/sock_addr.h"

namespace tosk_p2p {

namespace conn {

enum class CloseReason : std::uint8_t {
  DeadTimeout,
  ClosePacket,
  DecryptError,
  UnframeError,
  HandshakeError,
  ChannelClosed,
};
// "dead_timeout", "close_packet", "decrypt_error", "unframe_error",
// "handshake_error", "channel_closed".
std::string_view text(CloseReason r);

}  // namespace conn

namespace tunnel_event {

// Once per connection, when its session is first up.
struct Established {
  std::optional<SockAddr> addr;
  tosk_protocol::PeerKey peer;  // all zero when never learned
  std::uint64_t conn_id = 0;
  friend bool operator==(const Established&, const Established&) = default;
};

// One application payload, decrypted and unframed, in sequence order.
struct Message {
  tosk_protocol::PeerKey peer;
  tosk_protocol::Bytes payload;
  std::uint64_t conn_id = 0;
  friend bool operator==(const Message&, const Message&) = default;
};

// The last report of a connection, after its map entries are gone.
struct Closed {
  std::uint64_t conn_id = 0;
  std::optional<tosk_protocol::PeerKey> peer;
  std::optional<conn::CloseReason> reason;
  friend bool operator==(const Closed&, const Closed&) = default;
};

}  // namespace tunnel_event

using TunnelEvent = std::variant<tunnel_event::Established, tunnel_event::Message, tunnel_event::Closed>;

}  // namespace tosk_p2p
