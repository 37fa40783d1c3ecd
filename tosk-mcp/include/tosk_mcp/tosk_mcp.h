// `ToskMcp`: the MCP server's handler. It holds the table of the seven tools
// (name, description, input schema, optional output schema, operation) and
// the environment its calls read the socket path from; nothing else. Immutable
// after construction and safe to share between concurrent calls: every tool
// call opens its own daemon connection.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_ipc/env.h"
#include "tosk_mcp/args.h"
#include "tosk_mcp/rpc_error.h"

namespace tosk_mcp {

// A successful tool result: one text content block, and for `tosk_inbox`
// the structured content and, when more unread messages follow, a second
// text block that says how many and how to read them.
struct ToolResult {
  std::string text;
  std::optional<nlohmann::json> structured;
  std::optional<std::string> note;
};

using ToolOutcome = std::expected<ToolResult, RpcError>;

class ToskMcp;

struct Tool {
  std::string_view name;
  std::string_view description;
  const nlohmann::json* input_schema;
  const nlohmann::json* output_schema;  // null for none
  // Reads the argument object and runs the tool.
  ToolOutcome (*run)(const ToskMcp& server, const nlohmann::json& args);
};

// The server's name, version and the instructions it answers `initialize` with.
inline constexpr std::string_view server_name = "tosk";
std::string_view server_version();
const std::string& instructions();

class ToskMcp {
 public:
  // `env` names the daemon's socket (TOSK_SOCKET and the default path rules).
  explicit ToskMcp(tosk_ipc::EnvLookup env = tosk_ipc::process_env);

  // The seven tools sorted by name, bytewise.
  const std::vector<Tool>& tools() const { return tools_; }
  // The `tools/list` result: {"tools":[...]} with no cursor.
  nlohmann::json list_tools() const;
  // Runs the named tool on its argument object (null when absent); an unknown
  // name is -32602 "tool not found".
  ToolOutcome call_tool(std::string_view name, const nlohmann::json& args) const;

  ToolOutcome tosk_say(SayArgs args) const;
  ToolOutcome tosk_dm(DmArgs args) const;
  ToolOutcome tosk_inbox(InboxArgs args) const;
  ToolOutcome tosk_snapshot() const;
  ToolOutcome tosk_whois(WhoisArgs args) const;
  ToolOutcome tosk_post(PostArgs args) const;
  ToolOutcome tosk_reply(ReplyArgs args) const;

 private:
  tosk_ipc::EnvLookup env_;
  std::vector<Tool> tools_;
};

}  // namespace tosk_mcp
