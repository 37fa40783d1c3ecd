#include "tosk_protocol/signaling/client.h"

#include <fmt/format.h>

#include "tosk_protocol/version.h"

namespace tosk_protocol::signaling {

std::string client_user_agent() { return fmt::format("tosk/{} wire/{}", version, wire_version); }

}  // namespace tosk_protocol::signaling
