// Lower-case hex text for keys and hashes. Readers accept either letter case
// but no sign, separator or other character. Pure functions.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "tosk_protocol/bytes.h"

namespace tosk_protocol::hex {

struct HexError {
  enum class Kind { length, odd_length, bad_digit };
  Kind kind = Kind::bad_digit;
  std::size_t expected = 0;  // for length: the required text length
  std::size_t got = 0;       // for length: the text's byte length
  // "hex length must be {}, got {}", "invalid hex length (odd)", "invalid hex digit".
  std::string display() const;
  friend bool operator==(const HexError&, const HexError&) = default;
};

std::string encode(ByteView bytes);

// Exactly 2N hex characters into N bytes.
template <std::size_t N>
std::expected<ByteArray<N>, HexError> decode(std::string_view text);

std::expected<Bytes, HexError> decode_vec(std::string_view text);

// Shared by decode and decode_vec: writes text.size()/2 bytes into out.
bool decode_into(std::string_view text, std::uint8_t* out);

template <std::size_t N>
std::expected<ByteArray<N>, HexError> decode(std::string_view text) {
  if (text.size() != 2 * N) {
    return std::unexpected(HexError{HexError::Kind::length, 2 * N, text.size()});
  }
  ByteArray<N> out{};
  if (!decode_into(text, out.data())) return std::unexpected(HexError{HexError::Kind::bad_digit});
  return out;
}

}  // namespace tosk_protocol::hex
