// The test forwarder itself: faithful without impairment, repeatable with a
// seed, and silent toward a frozen side.
#include "support/impaired_link.h"

#include "p2p_test_util.h"

namespace tosk_p2p::test {
namespace {

// Sends 200 numbered datagrams a → b through a link; what b got, in order.
std::vector<int> carry(Impairment imp, std::uint32_t seed, bool freeze_b = false) {
  asio::io_context io;
  Peer a(io), b(io);
  ImpairedLink link(io, a.local(), b.local(), imp, seed);
  if (freeze_b) link.freeze(b.local());
  std::vector<int> got;
  for (int i = 0; i < 200; ++i) {
    const Bytes d = {static_cast<std::uint8_t>(i)};
    a.send(link.address(), d);
    run_until(io, [&] { return link.received() == static_cast<std::uint64_t>(i + 1); }, 1s);
  }
  io.restart();
  io.run_for(20ms);
  while (auto d = b.poll()) {
    EXPECT_EQ(d->second, link.address());
    got.push_back(d->first[0]);
  }
  return got;
}

TEST(ImpairedLink, ForwardsEverythingInOrderWithoutImpairment) {
  auto got = carry({}, 1);
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], i);
}

TEST(ImpairedLink, SameSeedSamePathAndAllThreeImpairmentsHappen) {
  const Impairment imp{0.2, 0.1, 0.1};
  auto first = carry(imp, 7);
  EXPECT_EQ(first, carry(imp, 7));
  EXPECT_NE(first, carry(imp, 8));
  std::vector<int> seen(200);
  bool reordered = false;
  for (std::size_t i = 0; i < first.size(); ++i) {
    ++seen[first[i]];
    if (i > 0 && first[i] < first[i - 1]) reordered = true;
  }
  EXPECT_TRUE(std::count(seen.begin(), seen.end(), 0) > 0);
  EXPECT_TRUE(std::count(seen.begin(), seen.end(), 2) > 0);
  EXPECT_TRUE(reordered);
}

TEST(ImpairedLink, FrozenSideGetsNothing) { EXPECT_TRUE(carry({}, 1, true).empty()); }

}  // namespace
}  // namespace tosk_p2p::test
