/*
 * Parses a command from JSON text by forwarding to the generic JSON reader for the command type.
 */
#include "tosk_protocol/cmd.h"
#include "tosk_protocol/json_read.h"

namespace tosk_protocol::cmd {

std::expected<Cmd, JsonError> Cmd::from_json(std::string_view text) { return tosk_protocol::from_json<Cmd>(text); }

}  // namespace tosk_protocol::cmd
