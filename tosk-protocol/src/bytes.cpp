/*
 * Renders an unsigned 128-bit value as decimal text by taking digits least significant first and
 * reversing them; zero is handled first because the loop would yield an empty string.
 */
#include "tosk_protocol/bytes.h"

#include <algorithm>

namespace tosk_protocol {

std::string u128_to_string(u128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

}  // namespace tosk_protocol
