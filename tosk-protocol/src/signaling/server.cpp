/*
 * Decodes a ServerMsg payload after refusing any payload larger than relay_msg_limit, reporting
 * both the actual size and the limit, and defines ServerMsg's variant and codec out of line.
 */
#include "tosk_protocol/signaling/server.h"

namespace tosk_protocol::signaling {

std::expected<ServerMsg, DecodeError> decode_server_msg(ByteView payload) {
  if (payload.size() > relay_msg_limit) {
    return std::unexpected(WireLenError{payload.size(), relay_msg_limit});
  }
  auto msg = decode<ServerMsg>(payload);
  if (!msg) return std::unexpected(msg.error());
  return std::move(*msg);
}

TOSK_ONE_OF_OUT_OF_LINE_DEFINE(ServerMsg)

}  // namespace tosk_protocol::signaling

namespace tosk_protocol {
TOSK_CODEC_OUT_OF_LINE_DEFINE(signaling::ServerMsg)
}  // namespace tosk_protocol
