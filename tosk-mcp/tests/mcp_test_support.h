// Helpers the MCP server tests share: a tool run against a scripted daemon
// and a session fed lines.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tosk_ipc/testing/env.h"
#include "tosk_ipc/testing/fake_daemon.h"
#include "tosk_mcp/tosk_mcp.h"

namespace tosk_mcp::test {

using Json = nlohmann::json;
using tosk_ipc::IpcRequest;
using tosk_ipc::IpcResponse;

// A socket path nothing listens on.
inline const std::string& dead_socket() {
  static const std::string path = "/nonexistent-tosk-mcp-test/d.sock";
  return path;
}

// A server whose calls go to `socket`; TOSK_AGENT is set to show it is ignored.
inline ToskMcp server_at(const std::string& socket) {
  return ToskMcp(tosk_ipc::testing::env_of({{"TOSK_SOCKET", socket}, {"TOSK_AGENT", "someone-else"}}));
}

struct ToolRun {
  ToolOutcome outcome;
  // Every request the daemon read: the `hello`, then the command.
  std::vector<IpcRequest> seen;
};

using Answer = std::function<IpcResponse(const IpcRequest&)>;

// Runs `tool` on `args` against a daemon that answers the `hello`, then the
// command with `answer`, then expects the connection closed.
inline ToolRun run_tool(std::string_view tool, const Json& args, Answer answer) {
  tosk_ipc::testing::FakeDaemon daemon([answer = std::move(answer)](tosk_ipc::testing::FakeConn& conn) {
    conn.answer_hello();
    auto req = conn.next_request();
    conn.send_response(answer(req));
    EXPECT_TRUE(conn.client_closed()) << "the connection lives only as long as the call";
  });
  const ToskMcp server = server_at(daemon.path());
  ToolRun run{server.call_tool(tool, args), {}};
  daemon.join();
  run.seen = daemon.seen();
  return run;
}

// An answer of `response` to whatever was asked.
inline Answer replying(tosk_protocol::CmdResponse response) {
  return [response = std::move(response)](const IpcRequest& req) { return IpcResponse::success(req.id, response); };
}

inline Answer refusing(std::string code, std::string message) {
  return [code = std::move(code), message = std::move(message)](const IpcRequest& req) {
    return IpcResponse::failure(req.id, code, message);
  };
}

// The command a run sent (after the `hello`).
inline tosk_protocol::cmd::Cmd sent_command(const ToolRun& run) {
  EXPECT_EQ(run.seen.size(), 2u);
  return run.seen.size() == 2 ? run.seen[1].cmd : tosk_protocol::cmd::Cmd{};
}

}  // namespace tosk_mcp::test
