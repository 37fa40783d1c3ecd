/*
 * Tests for the store of approval prompts and its wake-up mechanism. `open` assigns tokens p1, p2
 * and so on, and caps prompts per label and in total. `decide` records one answer per token and
 * notifies only the waiters armed on that token through the Notifier. The guard from `lock` lets a
 * waiting side take the answer or withdraw its prompt. A Notifier registration disarms when
 * destroyed, and each notify runs a key's waiters once and drops them. `listing` turns prompts
 * into protocol entries within a byte budget, ending with a summary of the rest.
 */
#include "tosk_daemon/policy/pending.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

namespace tosk_daemon::policy::pending {
namespace {

TEST(PendingApprovals, TokensCountFromOne) {
  PendingApprovals approvals;
  // `open` returns an optional that is empty when a cap is reached. Here it cannot be empty, so it
  // is dereferenced.
  const Prompt p1 = *approvals.open("claude", "file_send {\"nick\":\"bob\"}", Capability::file_send);
  const Prompt p2 = *approvals.open("caller", "room_new {\"nick\":\"ann\"}", Capability::room_create);
  EXPECT_EQ(p1, (Prompt{"p1", "claude", "file_send {\"nick\":\"bob\"}", Capability::file_send}));
  EXPECT_EQ(p2.token, "p2");
  auto listed = approvals.list();
  // Sorted by token so the comparison does not depend on the order `list` returns.
  std::ranges::sort(listed, {}, &Prompt::token);
  EXPECT_EQ(listed, (std::vector<Prompt>{p1, p2}));
}

TEST(PendingApprovals, DecideOnceThenNever) {
  PendingApprovals approvals;
  int wakes = 0;
  approvals.open("a", "x", Capability::file_send);
  // The registration must stay alive until the decide, because destroying it disarms the waiter.
  auto reg = approvals.notifier().arm("p1", [&] { ++wakes; });

  // The first answer removes the prompt from the pending list and wakes the waiter. A second
  // answer finds no prompt and returns false without waking anyone.
  EXPECT_TRUE(approvals.decide("p1", true));
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(approvals.list().empty());
  EXPECT_FALSE(approvals.decide("p1", false));  // already answered: changes nothing
  EXPECT_EQ(wakes, 1);
  {
    // `take_decision` consumes the answer, so a second take finds nothing.
    auto guard = approvals.lock();
    EXPECT_EQ(guard.take_decision("p1"), true);  // the first answer stands
    EXPECT_EQ(guard.take_decision("p1"), std::nullopt);
  }
}

TEST(PendingApprovals, UnknownTokensWakeNobody) {
  PendingApprovals approvals;
  int wakes = 0;
  auto reg = approvals.notifier().arm("p1", [&] { ++wakes; });
  // Tokens must match exactly. Before any open, even "p1" is unknown, and case, leading zeros, a
  // missing prefix or a trailing space never match. A failed decide records nothing and wakes no
  // one.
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
    // Withdrawing removes the prompt, so a second withdraw returns false and a later answer is
    // refused.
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
  // A refusal is stored as false, not as a missing answer, and only the answered prompt leaves the
  // pending table.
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
  // A single store is reused for all rounds. Tokens keep counting, and each answer taken frees the
  // label's place for the next round. Even rounds answer true and odd rounds false, so a stale
  // answer would show up as a mismatch.
  for (int round = 0; round < 200; ++round) {
    const Prompt p = *approvals.open("a", "x", Capability::file_send);
    std::atomic<bool> woken{false};
    std::thread human([&] { approvals.decide(p.token, round % 2 == 0); });
    auto reg = approvals.notifier().arm(p.token, [&] { woken = true; });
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

// `armed` counts live registrations. `rc` is destroyed before any notify, so three remain and `c`
// never runs. The second notify of "k" finds no waiters, so each runs once.
TEST(Notifier, WakesEachWaiterOfTheKeyOnce) {
  Notifier n;
  int a = 0, b = 0, c = 0, other = 0;
  auto ra = n.arm("k", [&] { ++a; });
  auto rb = n.arm("k", [&] { ++b; });
  auto ro = n.arm("j", [&] { ++other; });
  {
    auto rc = n.arm("k", [&] { ++c; });
  }  // disarmed before any notify
  EXPECT_EQ(n.armed(), 3u);
  n.notify("k");
  n.notify("k");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(other, 0) << "another key's waiter was woken";
  EXPECT_EQ(n.armed(), 1u);
  ra.reset();  // after firing: harmless
  // A wake function may arm again; that waits for the next notify.
  Notifier::Registration again;
  // The wake function arms a new waiter on the same key while being notified. That waiter runs
  // only on the next notify, so a notify never loops on waiters added during it.
  auto rd = n.arm("k", [&] { again = n.arm("k", [&] { ++a; }); });
  n.notify("k");
  EXPECT_EQ(a, 1);
  n.notify("k");
  EXPECT_EQ(a, 2);
  ro.reset();
  EXPECT_EQ(n.armed(), 0u);
}

// A decision wakes its own waiter only: with many prompts pending, one
// answer must not wake every waiting task.
TEST(PendingApprovals, DecisionWakesOnlyItsOwnWaiter) {
  PendingApprovals approvals;
  std::vector<Prompt> prompts;
  // Fills one label to its cap with one waiter per prompt. The lambda captures `i` by value, so
  // each waiter bumps its own slot.
  std::vector<int> wakes(max_pending_per_label, 0);
  std::vector<Notifier::Registration> regs;
  for (std::size_t i = 0; i < max_pending_per_label; ++i) {
    prompts.push_back(*approvals.open("bot", "x", Capability::file_send));
    regs.push_back(approvals.notifier().arm(prompts.back().token, [&wakes, i] { ++wakes[i]; }));
  }
  EXPECT_TRUE(approvals.decide(prompts[3].token, true));
  for (std::size_t i = 0; i < wakes.size(); ++i) EXPECT_EQ(wakes[i], i == 3 ? 1 : 0) << i;
}

TEST(PendingApprovals, PromptsAreCappedPerLabelAndInTotal) {
  PendingApprovals approvals;
  for (std::size_t i = 0; i < max_pending_per_label; ++i) {
    ASSERT_TRUE(approvals.open("bot", "x", Capability::file_send)) << i;
  }
  EXPECT_FALSE(approvals.open("bot", "x", Capability::file_send));
  EXPECT_EQ(approvals.list().size(), max_pending_per_label);
  // An answer or a withdrawal frees a place for that label.
  ASSERT_TRUE(approvals.decide("p1", false));
  EXPECT_TRUE(approvals.open("bot", "x", Capability::file_send));
  ASSERT_TRUE(approvals.lock().withdraw("p2"));
  EXPECT_TRUE(approvals.open("bot", "x", Capability::file_send));
  EXPECT_FALSE(approvals.open("bot", "x", Capability::file_send));

  // Other labels still get theirs, up to the total.
  std::size_t others = 0;
  // Labels change every four prompts (a0, a0, a0, a0, a1, …) until `open` fails. The count shows
  // the total cap, not a per-label cap, stopped the loop. A label with nothing pending is then
  // refused as well.
  for (int label = 0; approvals.open(fmt::format("a{}", label / 4), "x", Capability::read); ++label) ++others;
  EXPECT_EQ(others + max_pending_per_label, max_pending_total);
  EXPECT_EQ(approvals.list().size(), max_pending_total);
  EXPECT_FALSE(approvals.open("fresh", "x", Capability::read));
}

TEST(PendingApprovals, ListIsOldestFirst) {
  PendingApprovals approvals;
  // Twelve prompts so the order shows p10 after p9 as opened, not in string order.
  for (int i = 0; i < 12; ++i) approvals.open(fmt::format("a{}", i), "x", Capability::read);
  std::vector<std::string> tokens;
  for (const auto& p : approvals.list()) tokens.push_back(p.token);
  EXPECT_EQ(tokens, (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9", "p10",
                                              "p11", "p12"}));
}

TEST(PendingListing, AsManyAsFitThenHowManyMore) {
  std::vector<Prompt> prompts;
  for (int i = 1; i <= 5; ++i) {
    prompts.push_back({fmt::format("p{}", i), "bot", std::string(100, 's'), Capability::file_send});
  }
  // With the default budget all five prompts fit. The capability appears under its policy name
  // "file.send".
  const auto all = listing(prompts);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0], (tosk_protocol::PolicyPrompt{"p1", "bot", "file.send", std::string(100, 's')}));
  // Room for two entries of about 150 bytes each.
  const auto cut = listing(prompts, 320);
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut[0].token, "p1");
  EXPECT_EQ(cut[1].token, "p2");
  // The summary entry uses "…" as its token, "tosk" as its label and no capability, and its text
  // counts the prompts left out.
  EXPECT_EQ(cut[2], (tosk_protocol::PolicyPrompt{"…", "tosk", "", "3 more pending"}));
  EXPECT_TRUE(listing({}).empty());
}

}  // namespace
}  // namespace tosk_daemon::policy::pending
