// The peers remembered as unreachable directly: remembered for a while,
// one background retry per period, cleared by a tunnel, and bounded.
#include "tosk_daemon/state/direct_unreachable.h"

#include <gtest/gtest.h>

#include "tosk_protocol/testing/keys.h"

namespace tosk_daemon::state {
namespace {

using namespace std::chrono_literals;
using Clock = DirectUnreachable::Clock;
using tosk_protocol::testing::numbered_key;

TEST(DirectUnreachable, ARememberedKeyExpiresAndRetriesOncePerPeriod) {
  DirectUnreachable r;
  const auto t0 = Clock::now();
  const auto bob = numbered_key(1);
  // Before any mark the key is neither remembered nor handed a retry.
  EXPECT_FALSE(r.remembered(bob, t0));
  EXPECT_FALSE(r.claim_retry(bob, t0)) << "a key never marked is tried as usual";
  r.mark(bob, t0);
  // One row of the timeline: an offset from t0, whether the key is still remembered then, and
  // whether claim_retry grants a retry.
  struct Step {
    Clock::duration at;
    bool remembered;
    bool retry;
  };
  // Rows run in order on one object: the claim granted at retry_every spends that period's retry,
  // so one second later is refused and the next comes at twice the period.
  for (const auto& s : std::vector<Step>{
           {0s, true, false},
           {DirectUnreachable::retry_every - 1ms, true, false},
           {DirectUnreachable::retry_every, true, true},
           {DirectUnreachable::retry_every + 1s, true, false},
           {2 * DirectUnreachable::retry_every, true, true},
           {DirectUnreachable::remember_for - 1ms, true, true},
           {DirectUnreachable::remember_for, false, false},
       }) {
    EXPECT_EQ(r.remembered(bob, t0 + s.at), s.remembered) << s.at.count();
    EXPECT_EQ(r.claim_retry(bob, t0 + s.at), s.retry) << s.at.count();
  }
  // Asking about the key at remember_for dropped its expired entry.
  EXPECT_EQ(r.size(), 0u) << "an expired key goes when asked for";
}

TEST(DirectUnreachable, AFailureAgainRenewsAndATunnelClears) {
  DirectUnreachable r;
  const auto t0 = Clock::now();
  const auto bob = numbered_key(1), carol = numbered_key(2);
  r.mark(bob, t0);
  r.mark(carol, t0);
  // Marking bob again just before expiry restarts his period, so past remember_for he is
  // remembered and carol, marked once, is not.
  r.mark(bob, t0 + DirectUnreachable::remember_for - 1s);
  EXPECT_TRUE(r.remembered(bob, t0 + DirectUnreachable::remember_for + 1s));
  EXPECT_FALSE(r.remembered(carol, t0 + DirectUnreachable::remember_for + 1s));
  r.forget(bob);
  EXPECT_FALSE(r.remembered(bob, t0));
  EXPECT_TRUE(r.remembered(carol, t0)) << "another key stays";
}

TEST(DirectUnreachable, PastItsBoundTheSoonestToExpireGoes) {
  DirectUnreachable r;
  const auto t0 = Clock::now();
  // One more key than the bound, each marked a millisecond later, so key 0 expires soonest and is
  // the one dropped.
  for (std::uint32_t i = 0; i <= DirectUnreachable::max_entries; ++i) {
    r.mark(numbered_key(i), t0 + std::chrono::milliseconds(i));
  }
  EXPECT_EQ(r.size(), DirectUnreachable::max_entries);
  EXPECT_FALSE(r.remembered(numbered_key(0), t0 + 1s)) << "the oldest failure went";
  EXPECT_TRUE(r.remembered(numbered_key(1), t0 + 1s));
  EXPECT_TRUE(r.remembered(numbered_key(DirectUnreachable::max_entries), t0 + 1s));
}

}  // namespace
}  // namespace tosk_daemon::state
