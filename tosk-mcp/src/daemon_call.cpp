#include "tosk_mcp/daemon_call.h"

#include <fmt/format.h>
#include <string>

#include "tosk_ipc/call_error.h"
#include "tosk_ipc/client.h"
#include "tosk_ipc/path.h"

namespace tosk_mcp {

namespace {

// The policy file of the home in use: TOSK_HOME moves it.
std::string policy_file(const tosk_ipc::EnvLookup& env) {
  if (auto home = env("TOSK_HOME"); home && !home->empty()) {
    return home->back() == '/' ? *home + "policy.json" : *home + "/policy.json";
  }
  return "~/.tosk/policy.json";
}

// Each hint is whole sentences; codes match exactly.
std::string hint_for(std::string_view code, const tosk_ipc::EnvLookup& env) {
  if (code == "policy_denied" || code == "not_permitted") {
    return fmt::format("This capability is denied for agent callers. Only the operator can change that, in {}. Do "
                       "not retry.",
                       policy_file(env));
  }
  if (code == "policy_rate_limited") return "Rate limited. Retry after the delay named above.";
  if (code == "policy_confirm_denied" || code == "policy_confirm_timeout" || code == "policy_confirm_required") {
    return fmt::format("No human can approve it over MCP, so retrying cannot help: ask the operator to run it "
                       "from a shell, or to lower the capability in {}.",
                       policy_file(env));
  }
  return {};
}

// The daemon's message ends without a full stop, as its other callers show
// it; the hint after it starts a sentence of its own.
std::string with_hint(std::string message, const std::string& hint) {
  if (hint.empty()) return message;
  if (!message.empty() && message.back() != '.' && message.back() != '!' && message.back() != '?') message += '.';
  return message + " " + hint;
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

RpcError tool_error(const tosk_protocol::Error& err, const tosk_ipc::EnvLookup& env) {
  if (auto refusal = tosk_ipc::IpcCallError::find(err)) {
    return RpcError{internal_error, with_hint(refusal->display(), hint_for(refusal->code, env))};
  }
  return RpcError{internal_error, top_text(err)};
}

std::expected<tosk_protocol::CmdResponse, RpcError> call(tosk_protocol::cmd::Cmd cmd, const tosk_ipc::EnvLookup& env) {
  auto path = tosk_ipc::default_socket_path(env);
  if (!path) return std::unexpected(RpcError{internal_error, top_text(path.error())});
  // A refused `hello` leaves the connection usable: the command still goes.
  auto client = tosk_ipc::IpcClient::open(*path, tosk_ipc::mcp_identity(), env);
  if (!client) return std::unexpected(tool_error(client.error(), env));
  auto reply = client->request(std::move(cmd));
  if (!reply) return std::unexpected(tool_error(reply.error(), env));
  return std::move(*reply);
}

}  // namespace tosk_mcp
