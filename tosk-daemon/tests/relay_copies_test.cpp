// Sealed copies waiting for the relay's word: each answer goes to its own
// copy, a mailbox announcement to the oldest copy to that nick, and a
// refusal naming nothing to the oldest copy still unanswered.
#include <gtest/gtest.h>

#include "relay_capture.h"
#include "state_fixture.h"
#include "tosk_daemon/rt/timeout.h"

namespace tosk_daemon::state {
namespace {

using testing::StateFixture;
using AnswerKind = CopyAnswer::Kind;
namespace client = tosk_protocol::signaling::client;

using RelayCopiesTest = StateFixture;

TEST(RelayCopies, EachAnswerGoesToItsCopy) {
  RelayCopies copies;
  for (std::uint64_t op : {1, 2, 3, 4}) copies.watch(OpId{op}, op == 3 ? "carol" : "bob", nullptr);
  EXPECT_TRUE(copies.mailboxed("bob", 41)) << "the oldest copy to bob not announced yet: 1";
  EXPECT_TRUE(copies.mailboxed("carol", 43));
  EXPECT_TRUE(copies.taken(OpId{2}));
  EXPECT_TRUE(copies.taken(OpId{1}));
  EXPECT_TRUE(copies.refused(OpId{3}, cmd::CmdErr("unknown_device", "unknown device")));
  EXPECT_FALSE(copies.taken(OpId{9})) << "not a copy";
  EXPECT_FALSE(copies.taken(OpId{1})) << "answered already";

  const auto one = copies.answer(OpId{1});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->kind, AnswerKind::mailboxed);
  EXPECT_EQ(one->mailbox_id, 41);
  EXPECT_EQ(copies.answer(OpId{2})->kind, AnswerKind::taken) << "pushed live";
  const auto three = copies.answer(OpId{3});
  ASSERT_TRUE(three);
  EXPECT_EQ(three->kind, AnswerKind::refused) << "announced, then refused all the same";
  EXPECT_EQ(three->why, cmd::CmdErr("unknown_device", "unknown device"));
  EXPECT_FALSE(copies.answer(OpId{4})) << "no answer yet";
  EXPECT_FALSE(copies.answer(OpId{1})) << "taken once";
  EXPECT_EQ(copies.size(), 1u);
  copies.forget(OpId{4});
  EXPECT_EQ(copies.size(), 0u);
}

// A full mailbox refused with an error naming no operation: the relay
// handles copies in order, so it is the oldest unanswered one, and it is
// dropped from the outbox, which would otherwise send it after every
// reconnect. With no copy waiting it goes nowhere.
TEST_F(RelayCopiesTest, ARefusalNamingNothingRefusesTheOldestUnansweredCopy) {
  auto s = make_state();
  run([&](rt::Executor ex) -> rt::Task<void> {
    // Arguments named: g++ 12 mishandles temporaries around co_await.
    const cmd::CmdErr full("mailbox_full", "mailbox full");
    auto nobody = s->refuse_unnamed_copy(full);
    co_await std::move(nobody);
    auto wake = std::make_shared<rt::Wake>(ex);
    ClientMsg to_bob(client::RelayDmToDevice{}), to_carol(client::RelayDmToDevice{});
    auto queuing = s->enqueue_copy("bob", std::move(to_bob), wake);
    const OpId first = co_await std::move(queuing);
    queuing = s->enqueue_copy("carol", std::move(to_carol), wake);
    const OpId second = co_await std::move(queuing);
    co_await s->op_succeeded(first);
    auto refusing = s->refuse_unnamed_copy(full);
    co_await std::move(refusing);
    EXPECT_EQ(s->relay_copies.answer(first)->kind, AnswerKind::taken);
    const auto refused = s->relay_copies.answer(second);
    TOSK_CO_ASSERT(refused);
    EXPECT_EQ(refused->kind, AnswerKind::refused);
    EXPECT_EQ(refused->why, cmd::CmdErr("mailbox_full", "mailbox full"));
    EXPECT_EQ(co_await s->outbox->pending_count(), 0u) << "neither goes again";
    EXPECT_TRUE(co_await rt::with_timeout(wake->wait(), std::chrono::seconds(1))) << "its sender was woken";
  });
}

// A mailbox announcement no copy waits for is the relay's word on a send
// nobody watches: the user hears of it.
TEST_F(RelayCopiesTest, AnAnnouncementNoCopyWaitsForIsANotice) {
  auto s = make_state();
  run([&](rt::Executor ex) -> rt::Task<void> {
    auto recs = s->subscribe_records(ex);
    s->resolve_dm_mailboxed("bob", 8);
    auto got = recs.try_recv();
    TOSK_CO_ASSERT(got.value);
    const auto* n = got.value->event.get_if<WireEvent::System>();
    TOSK_CO_ASSERT(n != nullptr);
    EXPECT_EQ(n->value.code, "dm_mailboxed");
    EXPECT_EQ(n->value.msg, "bob is offline — message queued at the relay, delivers when they return");
    co_return;
  });
}

}  // namespace
}  // namespace tosk_daemon::state
