// The lines of envelopes the opener refused: one per kind of refusal with
// what it names, none for an envelope sealed to another device, and a
// relay's flood of them a few lines that count what they left out.
#include "tosk_daemon/react/open_refusal.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tosk_config/testing/temp_home.h"

namespace tosk_daemon::react {
namespace {

using relay_seal::Refusal;
using tosk_config::testing::LogCapture;

TEST(OpenRefusal, EachKindIsItsLineAndAForeignBoxNone) {
  struct Case {
    Refusal why;
    const char* line;  // nullptr: none
  };
  const Case cases[] = {
      {Refusal{Refusal::Kind::not_for_us}, nullptr},
      {Refusal{Refusal::Kind::unreadable},
       "[WARN] a sealed payload carried no readable envelope; dropping it, claimed_from=alice"},
      {Refusal{Refusal::Kind::misaddressed, "addressed to another nick", "alice", "carol"},
       "[WARN] dropping a sealed envelope, sealed_from=alice, relay_from=alice, sealed_to=carol, "
       "refusal=addressed to another nick"},
      {Refusal{Refusal::Kind::closed_body, {}, {}, {}, true},
       "[WARN] a forward-secret envelope did not open; dropping it rather than surfacing ciphertext, "
       "had_one_time=true"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    state::RepeatedFaults faults;
    log_refusal(faults, c.why, "alice");
    const auto lines = logs.taken();
    if (c.line == nullptr) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
  }
}

// 1000 refusals: the budget's lines, then one at 8, 16, ... 512 past it.
TEST(OpenRefusal, AFloodOfRefusalsIsAFewLines) {
  LogCapture logs;
  state::RepeatedFaults faults;
  for (int i = 0; i < 1000; ++i) log_refusal(faults, Refusal{Refusal::Kind::closed_body}, "mallory");
  EXPECT_EQ(logs.count("[WARN] a forward-secret envelope did not open"),
            state::RepeatedFaults::lines_per_window + 7);
  EXPECT_EQ(logs.count("left_out=255"), 1u) << "the line at 512 counts those since the one at 256";
}

// Which repeats of one fault write a line, and how many each says were left
// out: the budget, then the powers of two past it, then a new window.
TEST(RepeatedFaults, ABudgetThenPowersOfTwoEachCountingWhatWasLeftOut) {
  using Faults = state::RepeatedFaults;
  Faults faults;
  const auto start = Faults::Clock::now();
  std::vector<std::pair<std::size_t, std::uint64_t>> written;  // repeat, left out
  for (std::size_t i = 1; i <= Faults::lines_per_window + 40; ++i) {
    if (auto left = faults.admit("x", start)) written.emplace_back(i, *left);
  }
  const std::size_t budget = Faults::lines_per_window;
  EXPECT_EQ(written, (std::vector<std::pair<std::size_t, std::uint64_t>>{
                         {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {budget + 8, 7}, {budget + 16, 7}, {budget + 32, 15}}));
  EXPECT_EQ(faults.admit("y", start), 0u) << "each fault has a budget of its own";
  EXPECT_EQ(faults.admit("x", start + Faults::window), 8u) << "a new window, and what the last one left out";
  EXPECT_EQ(faults.admit("x", start + Faults::window), 0u);
}

}  // namespace
}  // namespace tosk_daemon::react
