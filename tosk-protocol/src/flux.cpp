/*
 * Parses Flux text as an unsigned decimal with an optional leading '+'. It returns 0 for empty,
 * non-digit or overflowing input, so a result of 0 also stands for invalid text.
 */
#include "tosk_protocol/flux.h"

#include <limits>

namespace tosk_protocol {

u128 Flux::as_u128() const {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  constexpr u128 max = ~static_cast<u128>(0);
  u128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const unsigned d = static_cast<unsigned>(c - '0');
    // The bound is tested before multiplying, so v * 10 + d can never wrap.
    if (v > (max - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace tosk_protocol
