/*
 * Decodes the binary wire format from a byte span, advancing a position with each value read.
 * Every read returns a DecodeErrc rather than reading past the end. Varints are little-endian
 * groups of 7 bits whose top bit means more follow, and the last allowed byte may not carry bits
 * beyond the requested width. Lengths and counts are checked against the bytes left before
 * anything is copied or allocated.
 */
#include "tosk_protocol/codec/reader.h"

#include <algorithm>

namespace tosk_protocol {

Decoded<std::uint8_t> Reader::u8() {
  if (pos_ >= data_.size()) return std::unexpected(DecodeErrc::unexpected_end);
  return data_[pos_++];
}

Decoded<bool> Reader::boolean() {
  auto b = u8();
  if (!b) return std::unexpected(b.error());
  if (*b > 1) return std::unexpected(DecodeErrc::bad_bool);
  return *b == 1;
}

Decoded<bool> Reader::option_tag() {
  auto b = u8();
  if (!b) return std::unexpected(b.error());
  if (*b > 1) return std::unexpected(DecodeErrc::bad_option);
  return *b == 1;
}

Decoded<std::uint64_t> Reader::varint(unsigned bits) {
  // For bits 32 this gives max_len 5 and last_bits 4, so a fifth byte above 0x0f fails; for bits
  // 64 it gives 10 and 1.
  const unsigned max_len = (bits + 6) / 7;
  const unsigned last_bits = bits - 7 * (max_len - 1);
  std::uint64_t v = 0;
  for (unsigned i = 0; i < max_len; ++i) {
    if (pos_ >= data_.size()) return std::unexpected(DecodeErrc::unexpected_end);
    const std::uint8_t b = data_[pos_++];
    if (i == max_len - 1 && (b & 0x80 || (b >> last_bits) != 0)) {
      return std::unexpected(DecodeErrc::bad_varint);
    }
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return std::unexpected(DecodeErrc::bad_varint);
}

Decoded<u128> Reader::varint128() {
  constexpr unsigned max_len = 19;
  // 19 groups hold 133 bits; after 18 groups (126 bits) the last byte may use only 2.
  constexpr unsigned last_bits = 128 - 7 * (max_len - 1);
  u128 v = 0;
  for (unsigned i = 0; i < max_len; ++i) {
    if (pos_ >= data_.size()) return std::unexpected(DecodeErrc::unexpected_end);
    const std::uint8_t b = data_[pos_++];
    if (i == max_len - 1 && (b & 0x80 || (b >> last_bits) != 0)) {
      return std::unexpected(DecodeErrc::bad_varint);
    }
    v |= static_cast<u128>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return std::unexpected(DecodeErrc::bad_varint);
}

Decoded<std::int64_t> Reader::zigzag(unsigned bits) {
  auto u = varint(bits);
  if (!u) return std::unexpected(u.error());
  // The low bit is the sign and the rest the magnitude: 0 gives 0, 1 gives -1, 2 gives 1, 3 gives
  // -2.
  return static_cast<std::int64_t>((*u >> 1) ^ (0 - (*u & 1)));
}

Decoded<ByteView> Reader::raw(std::size_t n) {
  if (remaining() < n) return std::unexpected(DecodeErrc::unexpected_end);
  ByteView out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Decoded<ByteView> Reader::bytes() {
  auto n = varint(64);
  if (!n) return std::unexpected(n.error());
  // Comparing the 64-bit length before narrowing to size_t keeps a huge length from wrapping into
  // a small one.
  if (*n > remaining()) return std::unexpected(DecodeErrc::unexpected_end);
  return raw(static_cast<std::size_t>(*n));
}

Decoded<std::string> Reader::text() {
  auto b = bytes();
  if (!b) return std::unexpected(b.error());
  std::string s(as_chars(*b));
  if (!valid_utf8(s)) return std::unexpected(DecodeErrc::bad_utf8);
  return s;
}

Decoded<std::size_t> Reader::count(std::size_t min_elem_size) {
  auto n = varint(64);
  if (!n) return std::unexpected(n.error());
  // Every element takes at least min_elem_size bytes, so a count that the
  // remaining input cannot hold fails now rather than after allocating.
  if (min_elem_size > 0 && *n > remaining() / min_elem_size) {
    return std::unexpected(DecodeErrc::unexpected_end);
  }
  return static_cast<std::size_t>(*n);
}

std::size_t Reader::reserve_hint(std::size_t count, std::size_t elem_size) {
  // Caps a reservation at max_reserve_bytes worth of elements however large the count; an element
  // size of 0 is treated as 1 to avoid dividing by zero.
  return std::min(count, max_reserve_bytes / std::max<std::size_t>(elem_size, 1));
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    std::uint32_t cp;
    if ((c & 0xe0) == 0xc0) { n = 1; cp = c & 0x1f; }
    else if ((c & 0xf0) == 0xe0) { n = 2; cp = c & 0x0f; }
    else if ((c & 0xf8) == 0xf0) { n = 3; cp = c & 0x07; }
    else return false;
    // True when fewer than n continuation bytes follow the lead byte.
    if (end - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    p += n + 1;
  }
  return true;
}

}  // namespace tosk_protocol
