#include "tosk_daemon/policy/pending.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace tosk_daemon::policy::pending {
namespace {

TEST(PendingApprovals, TokensCountFromOne) {
  PendingApprovals approvals;
  const Prompt p1 = approvals.open("claude", "file_send {\"nick\":\"bob\"}", Capability::file_send);
  const Prompt p2 = approvals.open("caller", "room_new {\"nick\":\"ann\"}", Capability::room_create);
  EXPECT_EQ(p1, (Prompt{"p1", "claude", "file_send {\"nick\":\"bob\"}", Capability::file_send}));
  EXPECT_EQ(p2.token, "p2");
  auto listed = approvals.list();
  std::ranges::sort(listed, {}, &Prompt::token);
  EXPECT_EQ(listed, (std::vector<Prompt>{p1, p2}));
}

TEST(PendingApprovals, DecideOnceThenNever) {
  PendingApprovals approvals;
  int wakes = 0;
  approvals.open("a", "x", Capability::file_send);
  auto reg = approvals.notifier().arm([&] { ++wakes; });

  EXPECT_TRUE(approvals.decide("p1", true));
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(approvals.list().empty());
  EXPECT_FALSE(approvals.decide("p1", false));  // already answered: changes nothing
  EXPECT_EQ(wakes, 1);
  {
    auto guard = approvals.lock();
    EXPECT_EQ(guard.take_decision("p1"), true);  // the first answer stands
    EXPECT_EQ(guard.take_decision("p1"), std::nullopt);
  }
}

TEST(PendingApprovals, UnknownTokensWakeNobody) {
  PendingApprovals approvals;
  int wakes = 0;
  auto reg = approvals.notifier().arm([&] { ++wakes; });
  for (std::string_view token : {"p1", "", "P1", "p01", "1"}) {
    EXPECT_FALSE(approvals.decide(token, true)) << token;
  }
  approvals.open("a", "x", Capability::settings);
  EXPECT_FALSE(approvals.decide("p2", true));
  EXPECT_FALSE(approvals.decide("p1 ", true));
  EXPECT_EQ(wakes, 0);
  EXPECT_TRUE(approvals.lock().tables().decided.empty());
}

TEST(PendingApprovals, WithdrawnPromptCannotBeAnswered) {
  PendingApprovals approvals;
  approvals.open("a", "x", Capability::file_accept);
  {
    auto guard = approvals.lock();
    EXPECT_EQ(guard.take_decision("p1"), std::nullopt);
    EXPECT_TRUE(guard.withdraw("p1"));
    EXPECT_FALSE(guard.withdraw("p1"));
  }
  EXPECT_FALSE(approvals.decide("p1", true));
  EXPECT_TRUE(approvals.lock().tables().decided.empty());
}

TEST(PendingApprovals, DenialIsRecordedAsFalse) {
  PendingApprovals approvals;
  approvals.open("a", "x", Capability::file_send);
  approvals.open("b", "y", Capability::file_send);
  EXPECT_TRUE(approvals.decide("p2", false));
  auto guard = approvals.lock();
  EXPECT_EQ(guard.take_decision("p2"), false);
  EXPECT_EQ(guard.tables().pending.size(), 1u);
  EXPECT_TRUE(guard.tables().pending.contains("p1"));
}

// The waiting side arms first and looks second; an answer that lands in
// between still wakes it, and one that landed before is found by the look.
TEST(PendingApprovals, ArmThenLookMissesNothing) {
  PendingApprovals approvals;
  for (int round = 0; round < 200; ++round) {
    const Prompt p = approvals.open("a", "x", Capability::file_send);
    std::atomic<bool> woken{false};
    std::thread human([&] { approvals.decide(p.token, round % 2 == 0); });
    auto reg = approvals.notifier().arm([&] { woken = true; });
    std::optional<bool> answer = approvals.lock().take_decision(p.token);
    human.join();
    if (!answer) {
      // Not there at the look, so the decide came after the arm and woke us.
      EXPECT_TRUE(woken.load()) << round;
      answer = approvals.lock().take_decision(p.token);
    }
    EXPECT_EQ(answer, round % 2 == 0) << round;
  }
}

TEST(Notifier, WakesEachArmedWaiterOnce) {
  Notifier n;
  int a = 0, b = 0, c = 0;
  auto ra = n.arm([&] { ++a; });
  auto rb = n.arm([&] { ++b; });
  {
    auto rc = n.arm([&] { ++c; });
  }  // disarmed before any notify
  EXPECT_EQ(n.armed(), 2u);
  n.notify_waiters();
  n.notify_waiters();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(n.armed(), 0u);
  ra.reset();  // after firing: harmless
  // A wake function may arm again; that waits for the next notify.
  Notifier::Registration again;
  auto rd = n.arm([&] { again = n.arm([&] { ++a; }); });
  n.notify_waiters();
  EXPECT_EQ(a, 1);
  n.notify_waiters();
  EXPECT_EQ(a, 2);
}

}  // namespace
}  // namespace tosk_daemon::policy::pending
