// Feeds arbitrary lines to the MCP server's message handler, and the whole
// input as a tool's arguments to every tool. Tool calls that get past their
// arguments meet a socket path where nothing listens, so they fail at the
// connect step. Every answer must be one JSON-RPC object without a data
// member; a crash, a throw or a sanitizer report is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "tosk_mcp/session.h"

namespace {

using Json = nlohmann::json;

std::optional<std::string> no_daemon(std::string_view name) {
  if (name == "TOSK_SOCKET") return std::string("/nonexistent-tosk-fuzz/d.sock");
  return std::nullopt;
}

void check_answer(const std::string& line) {
  const Json msg = Json::parse(line, nullptr, false);
  if (msg.is_discarded() || !msg.is_object() || msg.value("jsonrpc", "") != "2.0") std::abort();
  if (!msg.contains("id") || msg.contains("result") == msg.contains("error")) std::abort();
  if (auto e = msg.find("error"); e != msg.end() && (e->contains("data") || !(*e)["code"].is_number_integer())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tosk_mcp::ToskMcp server(no_daemon);
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  tosk_mcp::McpSession session(server);
  std::size_t start = 0;
  while (start <= input.size()) {
    auto nl = input.find('\n', start);
    if (nl == std::string_view::npos) nl = input.size();
    if (auto out = session.handle_line(input.substr(start, nl - start))) check_answer(*out);
    start = nl + 1;
  }

  const Json args = Json::parse(input, nullptr, false);
  if (!args.is_discarded()) {
    for (const auto& tool : server.tools()) {
      auto out = server.call_tool(tool.name, args);
      if (!out && out.error().code != tosk_mcp::invalid_params && out.error().code != tosk_mcp::internal_error) {
        std::abort();
      }
    }
  }
  return 0;
}
