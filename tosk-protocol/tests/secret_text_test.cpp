/*
 * Checks SecretText's move and wipe rules: moving by construction or by assignment leaves the
 * source empty, and wipe empties the target.
 */
#include <gtest/gtest.h>

#include <utility>

#include "tosk_protocol/crypto/secret_text.h"

namespace tosk_protocol::crypto {
namespace {

TEST(SecretText, MoveLeavesTheSourceEmptyAndWipeEmpties) {
  SecretText a("tosk_example_key_that_is_long_enough_to_leave_the_inline_buffer");
  SecretText b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the contract says empty
  EXPECT_EQ(b.view(), "tosk_example_key_that_is_long_enough_to_leave_the_inline_buffer");
  SecretText c("short");
  // Assigning over an existing short value must also leave the moved-from source empty.
  c = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.view().substr(0, 5), "tosk_");
  c.wipe();
  EXPECT_TRUE(c.empty());
}

}  // namespace
}  // namespace tosk_protocol::crypto
