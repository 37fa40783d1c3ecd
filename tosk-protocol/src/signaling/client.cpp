/*
 * Formats the client user agent as "tosk/<version> wire/<wire version>" and defines ClientMsg's
 * variant and codec out of line.
 */
#include "tosk_protocol/signaling/client.h"

#include <fmt/format.h>

#include "tosk_protocol/version.h"

namespace tosk_protocol::signaling {

std::string client_user_agent() { return fmt::format("tosk/{} wire/{}", version, wire_version); }

TOSK_ONE_OF_OUT_OF_LINE_DEFINE(ClientMsg)

}  // namespace tosk_protocol::signaling

namespace tosk_protocol {
TOSK_CODEC_OUT_OF_LINE_DEFINE(signaling::ClientMsg)
}  // namespace tosk_protocol
