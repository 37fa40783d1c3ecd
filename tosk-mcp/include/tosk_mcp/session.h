// The JSON-RPC 2.0 side of the MCP server: one incoming line in, at most one
// answer line out. Handles the initialize handshake (name, version, tools-only
// capabilities, instructions, the negotiated revision), `ping`, `tools/list`
// and `tools/call`; answers bad JSON with -32700 and a malformed request with
// -32600 (both with id null), any other method with -32601; notifications and
// the client's own responses get no answer. One session per stream; not
// thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tosk_mcp/tosk_mcp.h"

namespace tosk_mcp {

// The protocol revision to answer with: the client's when it is one this
// server speaks, else the newest.
std::string_view negotiate_revision(std::string_view requested);

// The answer to a request line longer than `limit` bytes: -32600 with id
// null, compact JSON without a line feed.
std::string oversized_line_answer(std::size_t limit);

class McpSession {
 public:
  // `server` must outlive the session.
  explicit McpSession(const ToskMcp& server) : server_(server) {}

  // `line` is one message without its line feed. The answer is compact JSON
  // without a line feed, or nothing.
  std::optional<std::string> handle_line(std::string_view line);

  // True once an `initialize` request has been answered.
  bool initialized() const { return initialized_; }

 private:
  // The result of one request, or its error.
  std::expected<nlohmann::json, RpcError> dispatch(std::string_view method, const nlohmann::json& params);

  const ToskMcp& server_;
  bool initialized_ = false;
};

}  // namespace tosk_mcp
