#include "tosk_mcp/daemon_call.h"

#include <fmt/format.h>
#include <string>

#include "tosk_ipc/call_error.h"
#include "tosk_ipc/client.h"
#include "tosk_ipc/path.h"

namespace tosk_mcp {

namespace {

// Each hint starts with its own space; codes match exactly.
std::string_view hint_for(std::string_view code) {
  if (code == "policy_denied" || code == "not_permitted") {
    return " This capability is denied for agent callers. Only the operator can change that, in "
           "~/.tosk/policy.json. Do not retry.";
  }
  if (code == "policy_rate_limited") return " Rate limited. Retry after the delay named above.";
  if (code == "policy_confirm_denied" || code == "policy_confirm_timeout" || code == "policy_confirm_required") {
    return " This capability needs a human's approval and no human is reachable over MCP. Retrying cannot "
           "help: ask the operator to run it from a shell, or to lower the capability in ~/.tosk/policy.json.";
  }
  return {};
}

// The outermost phrase: what the agent can act on, without the system's
// reason underneath.
std::string top_text(const tosk_protocol::Error& err) {
  return err.chain().empty() ? err.code() : err.chain().back();
}

}  // namespace

std::optional<RpcError> check_text(std::string_view text) {
  if (text.size() <= max_text_bytes) return std::nullopt;
  return RpcError{invalid_params,
                  fmt::format("text exceeds {} bytes; send less rather than be truncated", max_text_bytes)};
}

RpcError tool_error(const tosk_protocol::Error& err) {
  if (auto refusal = tosk_ipc::IpcCallError::find(err)) {
    return RpcError{internal_error, refusal->display() + std::string(hint_for(refusal->code))};
  }
  return RpcError{internal_error, top_text(err)};
}

std::expected<tosk_protocol::CmdResponse, RpcError> call(tosk_protocol::cmd::Cmd cmd, const tosk_ipc::EnvLookup& env) {
  auto path = tosk_ipc::default_socket_path(env);
  if (!path) return std::unexpected(RpcError{internal_error, top_text(path.error())});
  // A refused `hello` leaves the connection usable: the command still goes.
  auto client = tosk_ipc::IpcClient::open(*path, tosk_ipc::mcp_identity(), env);
  if (!client) return std::unexpected(tool_error(client.error()));
  auto reply = client->request(std::move(cmd));
  if (!reply) return std::unexpected(tool_error(reply.error()));
  return std::move(*reply);
}

}  // namespace tosk_mcp
