// The kinds of failure of the compact binary decoder, with their fixed display
// texts, and the relay link's wrapper that adds the size limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tosk_protocol/error.h"

namespace tosk_protocol {

enum class DecodeErrc : std::uint8_t {
  unexpected_end,
  bad_varint,
  bad_bool,
  bad_utf8,
  bad_option,
  invalid_value,
  encode_failed,
};

std::string_view display(DecodeErrc e);

template <class T>
using Decoded = std::expected<T, DecodeErrc>;

// A decoding failure as an `Error` with code "decode" and the kind's text.
Error to_error(DecodeErrc e);

// Failure to take a message from the relay: either a decoding kind or a
// message over the size limit (checked before any byte is decoded).
struct WireLenError {
  std::size_t len = 0;
  std::size_t limit = 0;
  friend bool operator==(const WireLenError&, const WireLenError&) = default;
};

class DecodeError {
 public:
  DecodeError(DecodeErrc e) : kind_(e) {}  // NOLINT: implicit by design
  DecodeError(WireLenError e) : too_large_(e), is_too_large_(true) {}  // NOLINT

  bool too_large() const { return is_too_large_; }
  DecodeErrc kind() const { return kind_; }
  WireLenError len_error() const { return too_large_; }
  // "decode error: {}" or "wire payload {} bytes exceeds limit {}".
  std::string display() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;

 private:
  DecodeErrc kind_ = DecodeErrc::invalid_value;
  WireLenError too_large_{};
  bool is_too_large_ = false;
};

}  // namespace tosk_protocol
