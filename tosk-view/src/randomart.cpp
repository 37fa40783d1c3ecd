/*
 * Draws a picture from hex input: digit pairs become bytes, each byte moves a walker four diagonal
 * steps from the start cell, and every cell counts how often it was entered. The count picks a
 * character from symbols, then the start cell is marked S and the final cell E.
 */
#include "tosk_view/randomart.h"

#include <algorithm>
#include <vector>

namespace tosk_view::randomart {

namespace {

constexpr std::string_view symbols = " .o+=*BOX@%&#/^SE";
constexpr int max_count = 15;
constexpr int start_x = 8;
constexpr int start_y = 4;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Pairs of digits from the start; an odd last digit is a byte on its own.
std::vector<unsigned> bytes_of(std::string_view hex) {
  std::vector<unsigned> out;
  int pending = -1;
  for (char c : hex) {
    const int v = hex_value(c);
    if (v < 0) continue;
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<unsigned>(pending << 4 | v));
      pending = -1;
    }
  }
  if (pending >= 0) out.push_back(static_cast<unsigned>(pending));
  return out;
}

}  // namespace

std::array<std::string, height> randomart(std::string_view hex) {
  std::array<std::array<int, width>, height> field{};
  int x = start_x;
  int y = start_y;
  for (unsigned byte : bytes_of(hex)) {
    for (int step = 0; step < 4; ++step, byte >>= 2) {
      // Each step uses two bits, the low pair first: bit 0 moves right or left and bit 1 moves
      // down or up, and clamping holds the walker at the edge. For example "1" is byte 0x01, which
      // goes (9,3), (8,2), (7,1), (6,0).
      x = std::clamp(x + ((byte & 1) ? 1 : -1), 0, width - 1);
      y = std::clamp(y + ((byte & 2) ? 1 : -1), 0, height - 1);
      // The count stops at 15, and symbols[15] is 'S', so a heavily visited cell looks like the
      // start.
      field[y][x] = std::min(field[y][x] + 1, max_count);
    }
  }
  std::array<std::string, height> rows;
  for (int row = 0; row < height; ++row) {
    rows[row].reserve(width);
    for (int col = 0; col < width; ++col) {
      char c = symbols[field[row][col]];
      // The start test comes first, so a walk that ends on its start shows S and no E. "f" is byte
      // 0x0f, which goes out two steps and back two.
      if (col == start_x && row == start_y) c = 'S';
      else if (col == x && row == y) c = 'E';
      rows[row].push_back(c);
    }
  }
  return rows;
}

}  // namespace tosk_view::randomart
