#include "tosk_view/randomart.h"

#include <gtest/gtest.h>

namespace tosk_view::randomart {
namespace {

// The (x, y) of the one cell showing `c`, or (-1, -1).
std::pair<int, int> find(const std::array<std::string, height>& art, char c) {
  for (int y = 0; y < height; ++y) {
    if (auto x = art[y].find(c); x != std::string::npos) return {static_cast<int>(x), y};
  }
  return {-1, -1};
}

TEST(Randomart, AlwaysNineRowsOfSeventeen) {
  for (std::string_view in : {"", "zz", "00", "ff", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}) {
    const auto art = randomart(in);
    for (const auto& row : art) EXPECT_EQ(row.size(), 17u) << in;
  }
}

TEST(Randomart, EmptyInputShowsOnlyTheStart) {
  for (std::string_view in : {"", ":: --", "xyz"}) {
    const auto art = randomart(in);
    for (int y = 0; y < height; ++y) {
      EXPECT_EQ(art[y], y == 4 ? std::string(8, ' ') + "S" + std::string(8, ' ') : std::string(17, ' ')) << in;
    }
  }
}

TEST(Randomart, EndPoints) {
  struct Case {
    std::string_view hex;
    std::pair<int, int> end;
  };
  for (const auto& c : {Case{"00", {4, 0}}, Case{"ff", {12, 8}}, Case{"ffff", {16, 8}}, Case{"FF", {12, 8}},
                        Case{"1", {6, 0}}, Case{"f", {-1, -1}}}) {
    EXPECT_EQ(find(randomart(c.hex), 'E'), c.end) << c.hex;
  }
}

TEST(Randomart, SeparatorsAndCaseDoNotMatter) {
  EXPECT_EQ(randomart("AB:cd"), randomart("abcd"));
  EXPECT_EQ(randomart("de ad BE EF"), randomart("deadbeef"));
}

TEST(Randomart, CounterCapsAtFifteenWhichLooksLikeTheStart) {
  // "00" walks from (8,4) to the corner (4,0) and "ff" walks back, so each
  // pair of bytes passes (5,1)..(8,4) twice; eight pairs pass (6,2) sixteen
  // times, capped at 15, which shows "S".
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += "00ff";
  const auto art = randomart(hex);
  EXPECT_EQ(art[2][6], 'S');
  EXPECT_EQ(art[4][8], 'S');  // the start; also the end here
  EXPECT_EQ(art[0][4], 'X');  // visited eight times
}

TEST(Randomart, SymbolFollowsTheCount) {
  // One "00" visits (7,3), (6,2), (5,1), (4,0) once each: ".", end "E".
  const auto art = randomart("00");
  EXPECT_EQ(art[3][7], '.');
  EXPECT_EQ(art[1][5], '.');
  EXPECT_EQ(art[0][4], 'E');
}

}  // namespace
}  // namespace tosk_view::randomart
