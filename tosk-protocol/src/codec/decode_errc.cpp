/*
 * Turns decode error kinds into readable text and into a general Error with the code "decode". A
 * DecodeError displays either its size-limit case, with the payload length and the limit, or its
 * kind's text.
 */
#include "tosk_protocol/codec/decode_errc.h"

#include <fmt/format.h>

namespace tosk_protocol {

std::string_view display(DecodeErrc e) {
  switch (e) {
    case DecodeErrc::unexpected_end: return "Hit the end of buffer, expected more data";
    case DecodeErrc::bad_varint: return "Found a varint that didn't terminate within its maximum length";
    case DecodeErrc::bad_bool: return "Found a bool that wasn't 0 or 1";
    case DecodeErrc::bad_utf8: return "Tried to parse invalid utf-8";
    case DecodeErrc::bad_option: return "Found an Option discriminant that wasn't 0 or 1";
    case DecodeErrc::invalid_value: return "Failed to decode a value of the expected type";
    case DecodeErrc::encode_failed: return "Failed to encode a value";
  }
  // Reached only for a value outside the listed enumerators, which gets the generic invalid-value
  // text.
  return "Failed to decode a value of the expected type";
}

Error to_error(DecodeErrc e) { return Error("decode", std::string(display(e))); }

std::string DecodeError::display() const {
  if (is_too_large_) {
    return fmt::format("wire payload {} bytes exceeds limit {}", too_large_.len, too_large_.limit);
  }
  return fmt::format("decode error: {}", tosk_protocol::display(kind_));
}

}  // namespace tosk_protocol
