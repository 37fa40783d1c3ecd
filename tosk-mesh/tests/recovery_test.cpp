#include "tosk_mesh/framed/recovery.h"

#include <gtest/gtest.h>

#include "tosk_mesh/framed/format.h"

namespace tosk_mesh::framed {
namespace {

using tosk_protocol::Bytes;

Bytes boundary_test_frame(std::uint32_t len, Bytes body) {
  Bytes out;
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(len >> s));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(BoundaryIndex, FindsOnlyOffsetsWhoseFramesChainToTheEnd) {
  // magic | [bad: length 200, 2 bytes] | [3: a b c] | [1: d]
  Bytes file(magic_size, 'M');
  const std::size_t bad = file.size();
  for (auto part : {boundary_test_frame(200, {9, 9}), boundary_test_frame(3, {'a', 'b', 'c'}),
                    boundary_test_frame(1, {'d'})}) {
    file.insert(file.end(), part.begin(), part.end());
  }
  const std::size_t second = bad + 6;
  const std::size_t third = second + 7;
  const BoundaryIndex index(file, 1000);
  EXPECT_EQ(index.next_after(bad), second);
  EXPECT_EQ(index.next_after(second), third);
  EXPECT_EQ(index.next_after(third), std::nullopt);  // the end itself is no frame

  // A limit below the frames' lengths leaves nothing to chain.
  const BoundaryIndex strict(file, 2);
  EXPECT_EQ(strict.next_after(bad), third);

  // A frame that runs past the end chains nowhere.
  Bytes torn = file;
  for (auto b : boundary_test_frame(50, {1})) torn.push_back(b);
  EXPECT_EQ(BoundaryIndex(torn, 1000).next_after(bad), std::nullopt);
}

}  // namespace
}  // namespace tosk_mesh::framed
