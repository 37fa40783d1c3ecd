/*
 * Checks that FirstMessageGuard lets a first message through again under the id it was first seen
 * with, refuses it under any other id while it is remembered, and forgets it once the window has
 * passed or newer entries push it out of a full store.
 */
#include "tosk_p2p/first_message_guard.h"

#include <gtest/gtest.h>

namespace tosk_p2p {
namespace {

using namespace std::chrono_literals;
using tosk_protocol::Bytes;

// A 96-byte message filled with one tag byte, so different tags give different messages.
Bytes message_of(std::uint8_t tag) { return Bytes(96, tag); }

TEST(FirstMessageGuard, RefusesTheSameMessageUnderAnotherIdUntilItIsForgotten) {
  FirstMessageGuard guard(120s, 16);
  const Instant t0{};
  EXPECT_TRUE(guard.admit(message_of(1), 10, t0));
  EXPECT_TRUE(guard.admit(message_of(1), 10, t0 + 1s));    // the initiator's own resend
  EXPECT_FALSE(guard.admit(message_of(1), 11, t0 + 119s));  // a replay
  EXPECT_TRUE(guard.admit(message_of(2), 11, t0 + 119s));   // another attempt
  // At exactly t0 + 120s the entry counts as forgotten, so a message is remembered for strictly
  // less than the window.
  EXPECT_TRUE(guard.admit(message_of(1), 12, t0 + 120s));   // forgotten
}

TEST(FirstMessageGuard, HoldsAtMostItsCapacityForgettingTheOldestFirst) {
  FirstMessageGuard guard(120s, 3);
  const Instant t0{};
  for (std::uint8_t m = 1; m <= 4; ++m) EXPECT_TRUE(guard.admit(message_of(m), m, t0));
  // With capacity 3, admitting message 4 evicted message 1, the oldest, so id 99 is now new to it.
  EXPECT_TRUE(guard.admit(message_of(1), 99, t0));   // pushed out by the fourth
  EXPECT_FALSE(guard.admit(message_of(4), 99, t0));  // still held
}

}  // namespace
}  // namespace tosk_p2p
