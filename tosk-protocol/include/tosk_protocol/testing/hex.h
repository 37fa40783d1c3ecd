// Hex helpers for tests: byte strings written as hex text, with spaces
// allowed between groups so long samples can be laid out by field.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/hex.h"

namespace tosk_protocol::testing {

// Known-good hex only: the test's own samples, never input under test.
inline Bytes from_hex(std::string_view h) {
  std::string clean;
  for (char c : h) {
    if (c != ' ') clean.push_back(c);
  }
  return *hex::decode_vec(clean);
}

// The same hex byte n times, for filled keys and hashes in expected encodings.
inline std::string rep(std::string_view byte_hex, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += byte_hex;
  return out;
}

}  // namespace tosk_protocol::testing
