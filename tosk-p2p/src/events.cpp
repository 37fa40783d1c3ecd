/*
 * Maps each CloseReason to a fixed snake_case name. A value outside the six listed cases falls
 * through to "unknown".
 */
#include "tosk_p2p/events.h"

namespace tosk_p2p::conn {

std::string_view text(CloseReason r) {
  switch (r) {
    case CloseReason::DeadTimeout: return "dead_timeout";
    case CloseReason::ClosePacket: return "close_packet";
    case CloseReason::DecryptError: return "decrypt_error";
    case CloseReason::UnframeError: return "unframe_error";
    case CloseReason::HandshakeError: return "handshake_error";
    case CloseReason::ChannelClosed: return "channel_closed";
  }
  // Reached only for a value that matches no enumerator, such as one cast from an integer.
  return "unknown";
}

}  // namespace tosk_p2p::conn
