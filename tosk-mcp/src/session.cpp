/*
 * Carries one MCP session over JSON-RPC lines. `handle_line` parses a line and checks the
 * envelope. It then drops notifications and the client's responses, and refuses everything but
 * `initialize` and `ping` until `initialize` has been answered. Requests that pass reach
 * `dispatch`, whose result or `RpcError` is wrapped by `answer` or `error_answer`. `initialized_`
 * is the only state: `dispatch` sets it and `serve_fds` reads it to judge the handshake.
 */
#include "tosk_mcp/session.h"

#include <array>

#include <fmt/format.h>

#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/log.h"

namespace tosk_mcp {

namespace {

using Json = nlohmann::json;
namespace log = tosk_protocol::log;

// Newest first: the fallback for a revision this server does not speak.
constexpr std::array<std::string_view, 4> revisions{"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

std::string answer(const Json& id, Json result) {
  return tosk_protocol::dump_json(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

std::string error_answer(const Json& id, const RpcError& e) {
  return tosk_protocol::dump_json(
      Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", e.code}, {"message", e.message}}}});
}

// JSON-RPC ids are strings or numbers; MCP leaves out null and fractions.
bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

// `isError` is always false: a failing tool comes back as an `RpcError` and becomes a JSON-RPC
// error, never a result. A note becomes a second text block after the first.
Json tool_result(ToolResult r) {
  Json out{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(r.text)}}})}, {"isError", false}};
  if (r.note) out["content"].push_back(Json{{"type", "text"}, {"text", std::move(*r.note)}});
  if (r.structured) out["structuredContent"] = std::move(*r.structured);
  return out;
}

}  // namespace

// An unknown requested revision, or an empty one, gets the first entry of `revisions`, the newest.
std::string_view negotiate_revision(std::string_view requested) {
  for (std::string_view r : revisions) {
    if (r == requested) return r;
  }
  return revisions.front();
}

std::string oversized_line_answer(std::size_t limit) {
  return error_answer(nullptr, RpcError{invalid_request, fmt::format("request line exceeds {} bytes", limit)});
}

std::optional<std::string> McpSession::handle_line(std::string_view line) {
  // Parses without exceptions: bad JSON yields a discarded value instead of throwing.
  Json msg = Json::parse(line, nullptr, false);
  if (msg.is_discarded()) return error_answer(nullptr, RpcError{parse_error, "Parse error"});
  const RpcError bad{invalid_request, "Invalid Request"};
  if (!msg.is_object()) return error_answer(nullptr, bad);
  auto version = msg.find("jsonrpc");
  // Only the string "2.0" passes; a number 2.0 is not equal to it.
  if (version == msg.end() || *version != "2.0") return error_answer(nullptr, bad);
  auto method = msg.find("method");
  auto id = msg.find("id");
  if (method == msg.end()) {
    // The client answering a request: this server sends none, so it is dropped.
    if (id != msg.end() && (msg.contains("result") || msg.contains("error"))) return std::nullopt;
    return error_answer(nullptr, bad);
  }
  if (!method->is_string()) return error_answer(nullptr, bad);
  // Ids are checked before the notification test, so an id of null or 1.5 gets -32600 with id
  // null.
  if (id != msg.end() && !valid_id(*id)) return error_answer(nullptr, bad);
  const std::string name = method->get<std::string>();
  log::trace("mcp message", {{"method", name}});
  if (id == msg.end()) return std::nullopt;  // a notification: nothing answers it

  // A static null gives `p` something to refer to that outlives this call when `params` is absent.
  static const Json no_params;
  auto params = msg.find("params");
  const Json& p = params == msg.end() ? no_params : *params;

  // `ping` is answered before the handshake; any other method gets -32600 carrying the request's
  // own id.
  if (!initialized_ && name != "initialize" && name != "ping") {
    return error_answer(*id, RpcError{invalid_request, "expected an initialize request first"});
  }
  auto result = dispatch(name, p);
  if (!result) return error_answer(*id, result.error());
  return answer(*id, std::move(*result));
}

std::expected<Json, RpcError> McpSession::dispatch(std::string_view method, const Json& params) {
  auto fail = [](RpcError e) { return std::unexpected(std::move(e)); };
  // Params must be null or an object; an array gives -32602 for every method, `ping` included.
  if (!params.is_null() && !params.is_object()) return fail(bad_params("invalid type: expected an object"));

  if (method == "initialize") {
    std::string_view requested;
    // A missing or non-string `protocolVersion` leaves `requested` empty, which negotiates the
    // newest revision.
    if (params.is_object()) {
      if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string()) {
        requested = v->get_ref<const std::string&>();
      }
    }
    // A repeated `initialize` succeeds again and only re-sets the flag.
    initialized_ = true;
    return Json{{"protocolVersion", negotiate_revision(requested)},
                {"capabilities", Json{{"tools", Json::object()}}},
                {"serverInfo", Json{{"name", server_name}, {"version", server_version()}}},
                {"instructions", instructions()}};
  }
  if (method == "ping") return Json::object();
  if (method == "tools/list") return server_.list_tools();
  if (method == "tools/call") {
    if (!params.is_object()) return fail(bad_params("missing field `name`"));
    auto name = params.find("name");
    if (name == params.end()) return fail(bad_params("missing field `name`"));
    if (!name->is_string()) return fail(bad_params("invalid type for `name`, expected a string"));
    static const Json no_args;
    auto args = params.find("arguments");
    // Absent `arguments` pass null, which the argument readers treat as an empty object.
    auto outcome = server_.call_tool(name->get_ref<const std::string&>(), args == params.end() ? no_args : *args);
    if (!outcome) return fail(outcome.error());
    return tool_result(std::move(*outcome));
  }
  return fail(RpcError{method_not_found, "Method not found"});
}

}  // namespace tosk_mcp
