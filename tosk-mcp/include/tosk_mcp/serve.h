// Serving MCP on a pair of byte streams: newline-delimited JSON-RPC messages
// in, whole answer lines out (nothing else is written there; logs go to
// standard error). Blocking; tool calls run one after another.
#pragma once

#include "tosk_mcp/tosk_mcp.h"
#include "tosk_protocol/error.h"

namespace tosk_mcp {

// Serves `server` until `in_fd` ends. Fails when the input ends (or fails)
// before an `initialize` was answered: the handshake did not happen. After
// it, the client closing its end is success.
tosk_protocol::Status serve_fds(const ToskMcp& server, int in_fd, int out_fd);

// `tosk mcp`: a `ToskMcp` on standard input and output.
tosk_protocol::Status serve_stdio();

}  // namespace tosk_mcp
