// A cursor over a borrowed byte slice that decodes compact binary values from
// the front. Each call either consumes a whole value or reports why it could
// not; it never reads past the end. The slice must outlive the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/codec/decode_errc.h"

namespace tosk_protocol {

// Hostile counts never reserve more than this many elements up front.
inline constexpr std::size_t max_reserve_bytes = 1 << 20;

class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  ByteView rest() const { return data_.subspan(pos_); }

  Decoded<std::uint8_t> u8();
  Decoded<bool> boolean();
  // 0 or 1 option tag; anything else is bad_option.
  Decoded<bool> option_tag();
  // Unsigned varint of `bits` width (8..64): at most ceil(bits/7) bytes, and
  // the last allowed byte may only use the bits the width has left.
  Decoded<std::uint64_t> varint(unsigned bits = 64);
  Decoded<u128> varint128();
  Decoded<std::int64_t> zigzag(unsigned bits = 64);
  // Exactly n bytes, borrowed.
  Decoded<ByteView> raw(std::size_t n);
  // A length-prefixed byte string, borrowed.
  Decoded<ByteView> bytes();
  // A length-prefixed UTF-8 text, copied.
  Decoded<std::string> text();
  // An element count, checked so that at least `min_elem_size` bytes per
  // element remain. Returns the count; callers may reserve `reserve_hint`.
  Decoded<std::size_t> count(std::size_t min_elem_size = 1);
  static std::size_t reserve_hint(std::size_t count, std::size_t elem_size);

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

bool valid_utf8(std::string_view s);

}  // namespace tosk_protocol
