// The socket server's bounds against a client that asks for too much: the
// work one connection may have outstanding, the prompts one agent may hold,
// the connections served at once, and an answer for every request.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "server_fixture.h"
#include "tosk_daemon/policy/pending.h"
#include "tosk_daemon/server/work_budget.h"

namespace tosk_test {
namespace {

namespace c = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;
using tosk_daemon::server::WorkBudget;

tosk_protocol::Bytes framed(std::string id, const c::Cmd& cmd) {
  const auto body = tosk_ipc::encode_request({std::move(id), cmd});
  tosk_protocol::Bytes frame(4);
  tosk_ipc::store_frame_length(frame.data(), static_cast<std::uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// Writes a request on a connection the daemon may already have closed: a
// failed write is then no test failure, and raises no SIGPIPE.
void send_quietly(const RawClient& cl, const c::Cmd& cmd) {
  const auto frame = framed("r1", cmd);
  (void)::send(cl.fd(), frame.data(), frame.size(), MSG_NOSIGNAL);
}

TEST(WorkBudget, TheReserverWaitsForAPlaceOfItsKind) {
  asio::io_context io(1);
  auto budget = std::make_shared<WorkBudget>(io.get_executor());
  int reserved = 0;
  asio::co_spawn(io, [](std::shared_ptr<WorkBudget> b, int* n) -> tosk_daemon::rt::Task<void> {
    for (std::size_t i = 0; i <= WorkBudget::max_waiting_recvs; ++i) {
      co_await b->reserve(WorkBudget::Kind::waiting_recv);
      ++*n;
    }
  }(budget, &reserved), asio::detached);
  io.poll();
  EXPECT_EQ(reserved, static_cast<int>(WorkBudget::max_waiting_recvs));
  EXPECT_EQ(budget->in_use(WorkBudget::Kind::waiting_recv), WorkBudget::max_waiting_recvs);
  // The other kind has its own places; giving one of those back frees none
  // of these.
  EXPECT_EQ(budget->in_use(WorkBudget::Kind::approval), 0u);
  budget->release(WorkBudget::Kind::waiting_recv);
  io.poll();
  EXPECT_EQ(reserved, static_cast<int>(WorkBudget::max_waiting_recvs) + 1);
}


TEST(ServerLimits, PromptsBeyondTheCapAreRefusedAsOverTheRate) {
  ServerWorld w(policy_confirm_read);
  RawClient agent(w);
  ASSERT_TRUE(agent.call(c::Hello{"agentx", "tosk", "0.42.28"}).ok);
  constexpr std::size_t asked = tosk_daemon::policy::pending::max_pending_per_label + 5;
  for (std::size_t i = 0; i < asked; ++i) agent.request(c::Whoami{});
  for (std::size_t i = 0; i < asked - tosk_daemon::policy::pending::max_pending_per_label; ++i) {
    auto r = agent.next_response();
    ASSERT_TRUE(r) << i;
    ASSERT_TRUE(r->error);
    EXPECT_EQ(r->error->code, "policy_rate_limited");
    EXPECT_EQ(r->error->message, "agent 'agentx' exceeded the rate limit for read; retry in 120s");
  }
  EXPECT_EQ(w.state().approvals->list().size(), tosk_daemon::policy::pending::max_pending_per_label);
  // Answering one frees a place.
  RawClient human(w);
  ASSERT_TRUE(human.call(c::PolicyDecide{"p1", true}).ok);
  auto approved = agent.next_response();
  ASSERT_TRUE(approved);
  EXPECT_TRUE(approved->ok);
  agent.request(c::Whoami{});
  EXPECT_FALSE(agent.next_frame(150ms)) << "the freed place was not used";
  EXPECT_TRUE(agent.timed_out);
}

TEST(ServerLimits, ARequestIdTooLongToEchoIsStillAnswered) {
  ServerWorld w;
  RawClient cl(w);
  cl.write_raw(framed(std::string(1'048'560, 'i'), c::Status{}));
  auto r = cl.next_response(10s);
  ASSERT_TRUE(r) << (cl.timed_out ? "left unanswered" : "closed");
  EXPECT_EQ(r->id, "0");
  ASSERT_TRUE(r->error);
  EXPECT_EQ(r->error->code, "bad_frame");
  EXPECT_EQ(r->error->message, "request id too long to answer");
  EXPECT_TRUE(cl.call(c::Whoami{}).ok) << "the connection keeps serving";
}

TEST(ServerLimits, ConnectionsPastTheCapAreClosedUnserved) {
  tosk_daemon::server::ServerOptions opts;
  opts.max_connections = 2;
  ServerWorld w(std::nullopt, opts);
  auto first = std::make_unique<RawClient>(w);
  RawClient second(w);
  ASSERT_TRUE(first->call(c::Whoami{}).ok);
  ASSERT_TRUE(second.call(c::Whoami{}).ok);
  {
    RawClient third(w);
    send_quietly(third, c::Whoami{});
    EXPECT_FALSE(third.next_frame());
    EXPECT_FALSE(third.timed_out) << "the connection past the cap was left open";
  }
  // A place comes back when a client goes.
  first.reset();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    RawClient again(w);
    send_quietly(again, c::Whoami{});
    if (auto r = again.next_response()) {
      EXPECT_TRUE(r->ok);
      break;
    }
    // The first connection's task may not have ended yet.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the place never came back";
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace
}  // namespace tosk_test
