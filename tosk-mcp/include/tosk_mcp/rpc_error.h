// A JSON-RPC error as the MCP server answers it: a code and a message, never a
// data member. Plain values; thread-safe to copy.
#pragma once

#include <string>

namespace tosk_mcp {

inline constexpr int parse_error = -32700;
inline constexpr int invalid_request = -32600;
inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;
inline constexpr int internal_error = -32603;

struct RpcError {
  int code = internal_error;
  std::string message;

  friend bool operator==(const RpcError&, const RpcError&) = default;
};

// -32602 "failed to deserialize parameters: {reason}".
inline RpcError bad_params(const std::string& reason) {
  return RpcError{invalid_params, "failed to deserialize parameters: " + reason};
}

}  // namespace tosk_mcp
