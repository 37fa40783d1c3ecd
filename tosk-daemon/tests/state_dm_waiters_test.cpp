// Direct-message sends waiting for the relay's mailbox confirmation.
#include <gtest/gtest.h>

#include "state_fixture.h"
#include "tosk_daemon/rt/timeout.h"

namespace tosk_daemon::state {
namespace {

using namespace std::chrono_literals;
using testing::StateFixture;

using DmWaitersTest = StateFixture;

// The next System notice on the record stream, or none.
std::optional<tosk_protocol::wire::payloads::SystemNotice> next_notice(rt::Broadcast<EventRecord>::Receiver& r) {
  // Drains the receiver without waiting, skipping records whose event is not a System notice, and
  // stops at the first notice or when nothing is left.
  for (;;) {
    auto got = r.try_recv();
    if (!got.value) return std::nullopt;
    if (auto* n = got.value->event.get_if<WireEvent::System>()) return n->value;
  }
}

TEST_F(DmWaitersTest, ConfirmationsAnswerSendsToOneNickInOrder) {
  auto s = make_state();
  run([&](rt::Executor ex) -> rt::Task<void> {
    auto recs = s->subscribe_records(ex);
    auto first = s->register_dm_mailbox_waiter("bob");
    auto second = s->register_dm_mailbox_waiter("bob");
    // Each registration gets its own ticket, and clear_dm_mailbox_waiter removes entries by
    // ticket.
    EXPECT_NE(first.ticket, second.ticket);
    // Confirmations go to a nick's waiters in the order they registered: 41 to first and 42 to
    // second.
    s->resolve_dm_mailboxed("bob", 41);
    s->resolve_dm_mailboxed("bob", 42);
    auto a = co_await first.rx.recv();
    auto b = co_await second.rx.recv();
    TOSK_CO_ASSERT(a && b);
    EXPECT_EQ(*a, DmMailboxResult(41));
    EXPECT_EQ(*b, DmMailboxResult(42));
    EXPECT_EQ(s->dm_mailbox_waiters.size(), 0u);
    // Every confirmation found a waiter, so no notice was published and the waiter map is empty.
    EXPECT_FALSE(next_notice(recs));
  });
}

TEST_F(DmWaitersTest, ASendOfTwoEnvelopesOwnsTwoConfirmations) {
  auto s = make_state();
  run([&](rt::Executor ex) -> rt::Task<void> {
    auto recs = s->subscribe_records(ex);
    // A count of 2 makes this waiter own two confirmations: the first is delivered on its channel
    // and the second is absorbed.
    auto two = s->register_dm_mailbox_waiter("bob", 2);
    s->resolve_dm_mailboxed("bob", 41);
    auto a = co_await two.rx.recv();
    TOSK_CO_ASSERT(a);
    EXPECT_EQ(*a, DmMailboxResult(41));
    // The next send waits behind the first one's second device.
    auto next = s->register_dm_mailbox_waiter("bob");
    // 42 fills the first send's remaining slot without a notice, so 43 is the first confirmation
    // the new waiter receives.
    s->resolve_dm_mailboxed("bob", 42);
    EXPECT_FALSE(next_notice(recs)) << "the extra confirmation is the first send's, quietly";
    s->resolve_dm_mailboxed("bob", 43);
    auto b = co_await next.rx.recv();
    TOSK_CO_ASSERT(b);
    EXPECT_EQ(*b, DmMailboxResult(43));
    EXPECT_EQ(s->dm_mailbox_waiters.size(), 0u);
  });
}

TEST_F(DmWaitersTest, AnAnsweredSendOwnsNothingAfterItsTime) {
  auto s = make_state();
  run([&](rt::Executor) -> rt::Task<void> {
    // With a time of 0 ms, the remaining slot lapses once the first confirmation is answered;
    // after 2 ms, 42 goes straight to the next send.
    auto two = s->register_dm_mailbox_waiter("bob", 2, 0ms);
    s->resolve_dm_mailboxed("bob", 41);
    auto a = co_await two.rx.recv();
    TOSK_CO_ASSERT(a);
    auto next = s->register_dm_mailbox_waiter("bob");
    (void)co_await rt::sleep_for(2ms);
    s->resolve_dm_mailboxed("bob", 42);
    auto b = co_await next.rx.recv();
    TOSK_CO_ASSERT(b);
    EXPECT_EQ(*b, DmMailboxResult(42));
  });
}

TEST_F(DmWaitersTest, ASendThatGivesUpRemovesOnlyItsOwnEntry) {
  auto s = make_state();
  run([&](rt::Executor ex) -> rt::Task<void> {
    auto recs = s->subscribe_records(ex);
    auto first = s->register_dm_mailbox_waiter("bob");
    auto second = s->register_dm_mailbox_waiter("bob");
    // The first send's wait runs out.
    auto timed_out = co_await rt::with_timeout(first.rx.recv(), 10ms);
    EXPECT_FALSE(timed_out);
    // Clearing by ticket removes only the first send's entry; the second keeps its place and takes
    // 7.
    s->clear_dm_mailbox_waiter("bob", first.ticket);
    s->clear_dm_mailbox_waiter("bob", 9999);  // unknown ticket: nothing happens
    s->resolve_dm_mailboxed("bob", 7);
    auto b = co_await second.rx.recv();
    TOSK_CO_ASSERT(b);
    EXPECT_EQ(*b, DmMailboxResult(7));
    // A late confirmation finds nobody waiting: one notice, no entry left.
    s->resolve_dm_mailboxed("bob", 8);
    auto n = next_notice(recs);
    TOSK_CO_ASSERT(n);
    EXPECT_EQ(n->code, "dm_mailboxed");
    EXPECT_EQ(n->msg, "bob is offline — message queued at the relay, delivers when they return");
    EXPECT_FALSE(next_notice(recs));
    EXPECT_EQ(s->dm_mailbox_waiters.size(), 0u);
  });
}

TEST_F(DmWaitersTest, ClearingClosesTheSendsOwnChannel) {
  auto s = make_state();
  run([&](rt::Executor) -> rt::Task<void> {
    auto w = s->register_dm_mailbox_waiter("bob");
    s->clear_dm_mailbox_waiter("bob", w.ticket);
    // Clearing closes the channel, so a pending recv returns empty instead of waiting.
    EXPECT_FALSE(co_await w.rx.recv());
    EXPECT_EQ(s->dm_mailbox_waiters.size(), 0u);
  });
}

TEST_F(DmWaitersTest, AnUnnamedRelayErrorGoesToTheSoleWaitingSendOnly) {
  auto s = make_state();
  run([&](rt::Executor) -> rt::Task<void> {
    // Nobody waits: the error goes nowhere.
    EXPECT_FALSE(s->fail_sole_dm_mailbox_waiter(cmd::CmdErr("rate_limited", "slow down")));

    auto only = s->register_dm_mailbox_waiter("bob");
    EXPECT_TRUE(s->fail_sole_dm_mailbox_waiter(cmd::CmdErr("rate_limited", "slow down")));
    auto got = co_await only.rx.recv();
    TOSK_CO_ASSERT(got);
    TOSK_CO_ASSERT(!(got->has_value()));
    EXPECT_EQ(got->error(), cmd::CmdErr("rate_limited", "slow down"));

    // Two sends waiting (two nicks, or two to one nick): neither is failed.
    for (const auto& second_nick : {std::string("carol"), std::string("bob")}) {
      auto a = s->register_dm_mailbox_waiter("bob");
      auto b = s->register_dm_mailbox_waiter(second_nick);
      EXPECT_FALSE(s->fail_sole_dm_mailbox_waiter(cmd::CmdErr("x", "y")));
      s->resolve_dm_mailboxed("bob", 1);
      s->resolve_dm_mailboxed(second_nick, 2);
      auto ra = co_await a.rx.recv();
      auto rb = co_await b.rx.recv();
      TOSK_CO_ASSERT(ra && rb);
      EXPECT_EQ(*ra, DmMailboxResult(1));
      EXPECT_EQ(*rb, DmMailboxResult(2));
    }
  });
}

}  // namespace
}  // namespace tosk_daemon::state
