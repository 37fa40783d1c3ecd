// Appending encoders of the compact binary form: every call appends the bytes
// of one value to the buffer and cannot fail. Not thread-safe (one buffer, one
// writer).
#pragma once

#include <cstdint>
#include <string_view>

#include "tosk_protocol/bytes.h"

namespace tosk_protocol {

class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  // Shortest base-128 form, low group first.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v) | 0x80);
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void varint128(u128 v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v) | 0x80);
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void zigzag(std::int64_t v) {
    varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
  }
  void raw(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // Length-prefixed bytes (texts and byte vectors alike).
  void bytes(ByteView b) {
    varint(b.size());
    raw(b);
  }
  void text(std::string_view s) { bytes(as_bytes(s)); }

  Bytes& buffer() { return out_; }

 private:
  Bytes& out_;
};

}  // namespace tosk_protocol
