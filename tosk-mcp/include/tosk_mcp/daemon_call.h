// The daemon exchange every tool shares: one fresh connection per call,
// declared as the MCP server ("tosk-mcp", agent "mcp", whatever TOSK_AGENT
// says), one command, one response, then closed. It never starts a daemon.
// Failures become JSON-RPC errors here. Thread-safe: nothing is shared
// between calls.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "tosk_ipc/env.h"
#include "tosk_mcp/rpc_error.h"
#include "tosk_protocol/cmd.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/response.h"

namespace tosk_mcp {

// The most bytes (UTF-8, not characters) a tool's `text` may hold.
inline constexpr std::size_t max_text_bytes = 8192;

// Nothing for a text that fits; else -32602 "text exceeds 8192 bytes; send
// less rather than be truncated". Runs before a tool connects anywhere.
std::optional<RpcError> check_text(std::string_view text);

// A failed exchange as a -32603 error: a daemon refusal reads "{code}: {msg}"
// plus the hint for its code, a sentence of its own that names the policy
// file of the home `env` gives; anything else is the error's outermost
// phrase alone (the connect sentence, "daemon closed connection").
RpcError tool_error(const tosk_protocol::Error& err, const tosk_ipc::EnvLookup& env);

// One exchange on the socket `env` names (TOSK_SOCKET, else the default
// path); waits for the answer without a time limit.
std::expected<tosk_protocol::CmdResponse, RpcError> call(tosk_protocol::cmd::Cmd cmd, const tosk_ipc::EnvLookup& env);

}  // namespace tosk_mcp
