// A command held for a human's approval against a running server: the prompt
// every attached client sees, and approve, deny, time-out and the MCP client.
#include <gtest/gtest.h>

#include "server_fixture.h"
#include "tosk_daemon/policy/summary.h"

namespace tosk_test {
namespace {

namespace c = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;
using tosk_ipc::IpcFrame;


// Builds the notice a watcher should see for a held whoami: the caller's label, the summary
// approval_summary gives for Whoami, and both commands a human can type. For label "agentx" and
// token "p1" it ends with "`tosk approve p1` or `tosk deny p1`".
std::string expected_prompt(const std::string& label, const std::string& token) {
  return label + " wants to read: " + tosk_daemon::policy::approval_summary(c::Whoami{}) +
         " — `tosk approve " + token + "` or `tosk deny " + token + "`";
}

// The next System notice on a subscribed connection.
std::optional<tosk_protocol::wire::payloads::SystemNotice> next_notice(RawClient& cl) {
  // Skips frames that are not events and events that are not System notices; once next_frame
  // yields no frame, it returns nothing, so the caller's ASSERT fails.
  for (;;) {
    auto f = cl.next_frame();
    if (!f) return std::nullopt;
    const auto* ev = f->get_if<IpcFrame::Event>();
    if (!ev) continue;
    if (const auto* sys = ev->value.get_if<tosk_protocol::wire::WireEvent::System>()) return sys->value;
  }
}


// agentx asks for whoami; the watcher sees the prompt.
void hold_whoami(ServerWorld& w, RawClient& watcher, RawClient& agent, std::string& id,
                 const std::string& token) {
  // The watcher subscribes before the agent asks, so the prompt raised for the agent's request
  // reaches it.
  ASSERT_TRUE(watcher.call(c::Subscribe{}).ok);
  // The Hello label "agentx" is the name the prompt shows; the client name "tosk" is one that can
  // be prompted, unlike "tosk-mcp" below.
  ASSERT_TRUE(agent.call(c::Hello{"agentx", "tosk", "0.42.28"}).ok);
  // request returns the request id without waiting; the eventual response must carry the same id.
  id = agent.request(c::Whoami{});
  auto n = next_notice(watcher);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->code, "policy_prompt");
  EXPECT_EQ(n->msg, expected_prompt("agentx", token));
  // The command is held until a human decides, so nothing may reach the agent within 150ms, and
  // timed_out tells that the empty read came from the wait running out.
  EXPECT_FALSE(agent.next_frame(150ms)) << "the held command was answered early";
  EXPECT_TRUE(agent.timed_out);
  (void)w;
}

TEST(ApprovalFlow, ApprovedCommandRunsAndAnswersItsRequest) {
  // Under policy_confirm_read a read needs confirmation; each server hands out prompt tokens from
  // p1 in order.
  ServerWorld w(policy_confirm_read);
  RawClient watcher(w), agent(w), human(w);
  std::string id;
  hold_whoami(w, watcher, agent, id, "p1");

  auto pending = human.call(c::PolicyPending{});
  const auto* list = pending.response->get_if<resp::PolicyPending>();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->prompts.size(), 1u);
  EXPECT_EQ(list->prompts[0].token, "p1");
  EXPECT_EQ(list->prompts[0].agent_label, "agentx");
  EXPECT_EQ(list->prompts[0].capability, "read");

  // PolicyDecided{true} tells the human the token matched a pending prompt.
  auto decided = human.call(c::PolicyDecide{"p1", true});
  EXPECT_EQ(*decided.response, tosk_protocol::CmdResponse(resp::PolicyDecided{true}));

  // The held Whoami now runs and its answer reaches the agent under the original request id.
  auto r = agent.next_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, id);
  ASSERT_TRUE(r->ok) << r->error->message;
  EXPECT_TRUE(r->response->is<resp::Whoami>());
  // Settled: a second answer finds nothing.
  EXPECT_EQ(*human.call(c::PolicyDecide{"p1", true}).response,
            tosk_protocol::CmdResponse(resp::PolicyDecided{false}));
}

TEST(ApprovalFlow, DeniedCommandIsRefused) {
  ServerWorld w(policy_confirm_read);
  RawClient watcher(w), agent(w), human(w);
  std::string id;
  hold_whoami(w, watcher, agent, id, "p1");
  // Denial answers the held request with policy_confirm_denied, naming the capability in its
  // message.
  ASSERT_TRUE(human.call(c::PolicyDecide{"p1", false}).ok);
  auto r = agent.next_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, id);
  ASSERT_FALSE(r->ok);
  EXPECT_EQ(r->error->code, "policy_confirm_denied");
  EXPECT_EQ(r->error->message, "read was denied");
}

TEST(ApprovalFlow, UnansweredPromptTimesOutAndIsWithdrawn) {
  tosk_daemon::server::ServerOptions opts;
  // A short approval_wait lets the prompt expire within the test, since nobody decides it.
  opts.approval_wait = 300ms;
  ServerWorld w(policy_confirm_read, opts);
  RawClient watcher(w), agent(w), human(w);
  std::string id;
  hold_whoami(w, watcher, agent, id, "p1");
  auto r = agent.next_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, id);
  ASSERT_FALSE(r->ok);
  EXPECT_EQ(r->error->code, "policy_confirm_timeout");
  EXPECT_EQ(r->error->message, "read was not approved in time");
  // After the timeout the prompt is gone from the pending list, so a late approval reports false.
  EXPECT_TRUE(human.call(c::PolicyPending{}).response->get_if<resp::PolicyPending>()->prompts.empty());
  EXPECT_EQ(*human.call(c::PolicyDecide{"p1", true}).response,
            tosk_protocol::CmdResponse(resp::PolicyDecided{false}));
}

// A tosk-mcp caller cannot be shown a prompt, so a read that needs confirmation is refused at once
// with policy_confirm_required, no notice reaches the watcher and the approvals table stays empty.
TEST(ApprovalFlow, McpClientIsRefusedAtOnceWithoutAPrompt) {
  ServerWorld w(policy_confirm_read);
  RawClient watcher(w), agent(w);
  ASSERT_TRUE(watcher.call(c::Subscribe{}).ok);
  ASSERT_TRUE(agent.call(c::Hello{"agentx", "tosk-mcp", "0.42.28"}).ok);
  auto r = agent.call(c::Whoami{});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error->code, "policy_confirm_required");
  EXPECT_EQ(r.error->message, "read needs a human's approval, and no prompt can be raised for this caller");
  EXPECT_FALSE(watcher.next_frame(150ms)) << "no prompt for an MCP caller";
  EXPECT_TRUE(w.state().approvals->list().empty());
}

TEST(ApprovalFlow, UnlabelledCallerIsNamedCallerAndTokensCount) {
  // Inline policy: everything allowed, read confirmed. No Hello is sent, so both callers are
  // unlabelled and their prompts name them "caller".
  ServerWorld w(R"({"default": {"allow": ["*"], "confirm": ["read"]}})");
  RawClient watcher(w), first(w), second(w), human(w);
  ASSERT_TRUE(watcher.call(c::Subscribe{}).ok);
  const auto id1 = first.request(c::Whoami{});
  auto n1 = next_notice(watcher);
  ASSERT_TRUE(n1);
  EXPECT_EQ(n1->msg, expected_prompt("caller", "p1"));
  const auto id2 = second.request(c::Whoami{});
  auto n2 = next_notice(watcher);
  ASSERT_TRUE(n2);
  EXPECT_EQ(n2->msg, expected_prompt("caller", "p2"));

  // Deciding p2 wakes both waiters; only p2's command proceeds.
  ASSERT_TRUE(human.call(c::PolicyDecide{"p2", true}).ok);
  auto r2 = second.next_response();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->id, id2);
  EXPECT_TRUE(r2->ok);
  // p1 is still pending, so first receives nothing.
  EXPECT_FALSE(first.next_frame(150ms));
  // Denying p1 now answers first under its own request id.
  ASSERT_TRUE(human.call(c::PolicyDecide{"p1", false}).ok);
  auto r1 = first.next_response();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->id, id1);
  EXPECT_EQ(r1->error->code, "policy_confirm_denied");
}

}  // namespace
}  // namespace tosk_test
