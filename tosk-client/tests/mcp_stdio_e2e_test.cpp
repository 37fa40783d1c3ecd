// `tosk mcp` as an agent host runs it: JSON-RPC lines on its standard input,
// answers on its standard output, against a real daemon in a world of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "daemon_client.h"
#include "daemon_process.h"
#include "fake_verb_run.h"

namespace tosk_test::mcp_stdio {
namespace {

using namespace std::chrono_literals;
namespace c = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;

// The answer to request `id` among the lines `tosk mcp` wrote.
std::optional<nlohmann::json> answer_to(const std::string& out, int id) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("id", -1) == id) return j;
  }
  return std::nullopt;
}

// The MCP server never raises a prompt, so a capability set to confirm for
// it is refused at once: the refusal must not send anyone to approve a
// prompt that does not exist.
TEST(McpStdio, ConfirmedCapabilityIsRefusedWithoutPointingAtAPrompt) {
  World w;
  fs::create_directories(w.home());
  std::ofstream(w.home() / "policy.json")
      << R"({"version":1,"default":{"allow":["*"]},"agent":{"mcp":{"allow":["*"],"confirm":["send.dm"]}}})";
  Process daemon({exe, "run"}, w.env());
  ASSERT_TRUE(daemon.wait_for_stdout("tosk daemon ready")) << daemon.err();

  const auto input = w.root() / "mcp-input.jsonl";
  std::ofstream(input)
      << R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
         R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})"
         "\n"
         R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
         "\n"
         R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tosk_dm",)"
         R"("arguments":{"nick":"bob","text":"needs a human"}}})"
         "\n";
  const auto mcp = fake_verbs::run_tosk_in(w.env(), {"mcp"}, {.stdin_file = input.string()});
  EXPECT_EQ(mcp.code, 0) << mcp.err;

  const auto init = answer_to(mcp.out, 1);
  ASSERT_TRUE(init && init->contains("result")) << mcp.out;
  const auto dm = answer_to(mcp.out, 2);
  ASSERT_TRUE(dm && dm->contains("error")) << mcp.out;
  EXPECT_EQ((*dm)["error"]["code"], -32603);
  const std::string message = (*dm)["error"]["message"];
  EXPECT_TRUE(message.starts_with("policy_confirm_required: send.dm ")) << message;
  EXPECT_EQ(message.find("tosk approve"), std::string::npos) << message;
  EXPECT_NE(message.find("run it from a shell"), std::string::npos) << message;

  // Nothing was ever put before a human.
  DaemonClient human(w.socket().string());
  auto pending = human.call(c::PolicyPending{});
  ASSERT_TRUE(pending && pending->ok) << daemon.err();
  const auto* list = pending->response->get_if<resp::PolicyPending>();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->prompts.empty());

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(20s), 0) << daemon.err();
}

}  // namespace
}  // namespace tosk_test::mcp_stdio
