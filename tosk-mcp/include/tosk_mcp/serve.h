// Serving MCP on a pair of byte streams: newline-delimited JSON-RPC messages
// in, whole answer lines out (nothing else is written there; logs go to
// standard error). Blocking; tool calls run one after another.
#pragma once

#include <cstddef>

#include "tosk_mcp/tosk_mcp.h"
#include "tosk_protocol/error.h"

namespace tosk_mcp {

// The longest request line read. Far above any valid request (tool texts
// stop at 8 KiB); a longer line is answered with -32600 and skipped to its
// line feed without being kept, and the server goes on.
inline constexpr std::size_t max_line_bytes = 4 * 1024 * 1024;

// Serves `server` until `in_fd` ends. Fails when the input ends (or fails)
// before an `initialize` was answered: the handshake did not happen. After
// it, the client closing its end is success.
tosk_protocol::Status serve_fds(const ToskMcp& server, int in_fd, int out_fd);

// `tosk mcp`: a `ToskMcp` on standard input and output.
tosk_protocol::Status serve_stdio();

}  // namespace tosk_mcp
