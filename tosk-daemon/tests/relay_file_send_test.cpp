// A small file left at the relay is answered by what the relay did with
// it: taken, refused, or nothing in time (taken back when it never went
// out, kept queued when it may have).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "relay_capture.h"
#include "state_fixture.h"
#include "tosk_daemon/rt/timeout.h"
#include "tosk_daemon/state/relay_file_send.h"

namespace tosk_daemon::state {
namespace {

using namespace std::chrono_literals;
using testing::StateFixture;
using StatePtr = std::shared_ptr<DaemonState>;
namespace client = tosk_protocol::signaling::client;

enum class Relay { takes, refuses_all, takes_one_of_two, writes_no_answer, never_sees };

// The relay's part: drains what the outbox writes and answers each file as
// told, until the state's shutdown.
rt::Task<void> play(StatePtr st, Relay how) {
  std::size_t seen = 0;
  while (!st->shutdown.fired()) {
    if (how != Relay::never_sees) {
      for (const auto& f : co_await tosk_test::drain_written(st)) {
        auto payload = tosk_protocol::compress::unframe(f);
        auto env = tosk_protocol::decode<tosk_protocol::signaling::ClientEnvelope>(*payload);
        if (!env->msg.is<client::RelayFileToDevice>() || !env->op) continue;
        const bool take = how == Relay::takes || (how == Relay::takes_one_of_two && seen++ == 1);
        if (how == Relay::writes_no_answer) continue;
        if (take) {
          co_await st->op_succeeded(*env->op);
        } else {
          co_await st->fail_op(*env->op, cmd::CmdErr("unknown_device", "no such device"));
        }
      }
    }
    if (!co_await rt::sleep_for(1ms)) co_return;
  }
}

relay_seal::SealedFan fan_of(std::size_t devices) {
  relay_seal::SealedFan fan;
  for (std::size_t i = 0; i < devices; ++i) {
    tosk_protocol::PeerKey k;
    k.bytes.fill(static_cast<std::uint8_t>(i + 1));
    fan.envelopes.emplace_back(k, tosk_protocol::SealedDm{});
  }
  return fan;
}

class RelayFileSend : public StateFixture {};

TEST_F(RelayFileSend, AnsweredByWhatTheRelayDid) {
  struct Case {
    const char* name;
    Relay relay;
    std::size_t devices;
    std::optional<std::uint32_t> taken;  // none: an error
    std::string code;
    std::string message;
    bool still_queued = false;
  };
  const Case cases[] = {
      {"taken", Relay::takes, 1, 1, "", ""},
      {"one of two devices taken", Relay::takes_one_of_two, 2, 1, "", ""},
      {"refused", Relay::refuses_all, 2, std::nullopt, "unknown_device",
       "the relay refused the file for bob — not sent: no such device"},
      {"never went out", Relay::never_sees, 1, std::nullopt, "timeout",
       "the relay did not take the file for bob within 1 s — not sent"},
      {"went out, no answer", Relay::writes_no_answer, 1, std::nullopt, "timeout",
       "the relay did not confirm the file for bob within 1 s; it stays queued and may still arrive — check with "
       "them before sending it again",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = make_state();
    std::optional<std::expected<tosk_protocol::resp::FileSealedToRelay, cmd::CmdErr>> out;
    run([&](rt::Executor ex) -> rt::Task<void> {
      boost::asio::co_spawn(ex, play(s, c.relay), boost::asio::detached);
      // Short only where nothing will answer: a busy machine may be slow
      // to play the relay.
      const auto wait = c.code == "timeout" ? std::chrono::seconds(1) : std::chrono::seconds(10);
      auto leaving = leave_file_at_relay(s, "bob", fan_of(c.devices), "f.bin", 42, wait);
      out = co_await std::move(leaving);
      s->shutdown.trigger();
    });
    ASSERT_TRUE(out);
    if (c.taken) {
      ASSERT_TRUE(*out) << (*out).error().message;
      EXPECT_EQ(**out, (tosk_protocol::resp::FileSealedToRelay{"f.bin", 42, *c.taken}));
    } else {
      ASSERT_FALSE(*out);
      EXPECT_EQ(out->error(), cmd::CmdErr(c.code, c.message));
    }
    std::size_t queued = 0;
    run([&](rt::Executor) -> rt::Task<void> { queued = co_await s->outbox->pending_count(); });
    EXPECT_EQ(queued > 0, c.still_queued) << "what the relay never saw is taken back";
  }
}

}  // namespace
}  // namespace tosk_daemon::state
