// `tosk mcp` driven by the official MCP client (a Node.js script), with alice
// and bob signed in at the stand-in relay. The script runs in alice's whole
// environment; this side does what needs the daemons' sockets between its
// phases. Node.js and the script's packages must be installed
// (scripts/setup.sh): without them the test fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "relay_daemon.h"
#include "standin_process.h"

namespace tosk_test::mcp_sdk {
namespace {

using namespace std::chrono_literals;
namespace c = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;
using tosk_protocol::wire::WireEvent;

struct TwoDaemons {
  TwoDaemons() : alice(relay.ws_url(), "alice"), bob(relay.ws_url(), "bob") {
    EXPECT_TRUE(alice.signed_in()) << alice.proc->err();
    EXPECT_TRUE(bob.signed_in()) << bob.proc->err();
  }
  StandIn relay;
  Daemon alice;
  Daemon bob;
};

// Runs one phase of the script in `d`'s environment; it must pass.
void run_script(const std::string& phase, const Daemon& d) {
  auto env = d.env;
  if (const char* path = ::getenv("PATH")) env["PATH"] = path;
  Process node({"/usr/bin/env", "node", TOSK_NODE_SCRIPT, exe, phase}, env);
  auto code = node.wait_exit(300s);
  ASSERT_TRUE(code) << "the " << phase << " phase did not end\n" << node.out() << node.err();
  EXPECT_EQ(*code, 0) << "phase " << phase << "\n" << node.out() << node.err();
  // Its closing lines (the check count, the negotiated revision) belong in the log.
  std::cout << node.out();
}

tosk_protocol::Result<tosk_protocol::CmdResponse> ask(Daemon& d, c::Cmd cmd) {
  auto cl = d.client();
  return cl.request_deadline(std::move(cmd), 30s);
}

// The policy file is read at start, so the daemon starts again under it.
void restart_with_policy(Daemon& d, const std::string& policy) {
  d.proc->signal(SIGTERM);
  ASSERT_TRUE(d.proc->wait_exit(30s)) << d.proc->err();
  std::filesystem::create_directories(d.world.home());
  std::ofstream(d.world.home() / "policy.json") << policy;
  d.proc.emplace(std::vector<std::string>{exe, "run"}, d.env);
  ASSERT_TRUE(d.proc->wait_for_stdout("tosk daemon ready", 30s)) << d.proc->err();
  ASSERT_TRUE(d.signed_in()) << d.proc->err();
}

TEST(McpSdk, HandshakeToolsSchemasAndRefusals) {
  TwoDaemons w;
  run_script("base", w.alice);
}

TEST(McpSdk, MessagesReachBobAndHisAnswerReachesTheInbox) {
  TwoDaemons w;
  auto bob_events = w.bob.client();
  ASSERT_TRUE(bob_events.subscribe());

  run_script("send", w.alice);
  std::vector<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (got.size() < 2) {
    auto ev = bob_events.read_event(deadline);
    ASSERT_TRUE(ev && *ev) << "bob got only " << got.size() << " messages";
    if (const auto* dm = (*ev)->get_if<WireEvent::Dm>()) {
      EXPECT_EQ(dm->value.from, "alice");
      got.push_back(dm->value.text);
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"hi", "yo"}));

  auto answered = ask(w.bob, c::Send{"answer", c::Target::peer("alice")});
  ASSERT_TRUE(answered) << answered.error().message();
  run_script("inbox", w.alice);
}

TEST(McpSdk, PolicyLetsMcpPostAndHoldsDmsForAHuman) {
  TwoDaemons w;
  restart_with_policy(w.alice, R"({"version":1,"default":{"allow":["*"]},)"
                               R"("agent":{"mcp":{"allow":["*"],"confirm":["send.dm"]}}})");
  run_script("policy", w.alice);
  // Nothing waits for a human: the refusal came at once, with no prompt.
  auto pending = ask(w.alice, c::PolicyPending{});
  ASSERT_TRUE(pending) << pending.error().message();
  const auto* list = pending->get_if<resp::PolicyPending>();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->prompts.empty());
}

}  // namespace
}  // namespace tosk_test::mcp_sdk
