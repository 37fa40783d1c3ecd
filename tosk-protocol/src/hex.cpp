/*
 * Converts between bytes and lowercase hex text. encode writes two digits per byte, high nibble
 * first. decode_vec checks for even length, sizes the output, and has decode_into parse the digit
 * pairs in either letter case. HexError records which check failed and words it for display.
 */
#include "tosk_protocol/hex.h"

#include <fmt/format.h>

namespace tosk_protocol::hex {

namespace {
int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string HexError::display() const {
  switch (kind) {
    case Kind::length: return fmt::format("hex length must be {}, got {}", expected, got);
    case Kind::odd_length: return "invalid hex length (odd)";
    case Kind::bad_digit: return "invalid hex digit";
  }
  // Reached only for a kind value outside the enumerators; it reuses the bad-digit text.
  return "invalid hex digit";
}

std::string encode(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // For example, byte 0xa7 gives 'a' and then '7'.
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0xf];
  }
  return out;
}

// Writes text.size()/2 bytes to out, which must have room for them. On a bad digit it stops, with
// the earlier bytes already written. An odd final character is silently skipped, so callers must
// check the length first.
bool decode_into(std::string_view text, std::uint8_t* out) {
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::expected<Bytes, HexError> decode_vec(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(HexError{HexError::Kind::odd_length});
  Bytes out(text.size() / 2);
  if (!decode_into(text, out.data())) return std::unexpected(HexError{HexError::Kind::bad_digit});
  return out;
}

}  // namespace tosk_protocol::hex
