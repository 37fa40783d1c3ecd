// The bytes a signed board write over the relay's HTTPS interface signs:
// domain, path, nick, time stamp, nonce and body joined by single line feeds,
// with no final line feed. Pure functions.
#pragma once

#include <string_view>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/time.h"

namespace tosk_protocol {

inline constexpr std::string_view bbs_sign_domain = "tosk-bbs-v1";

// The parts are joined raw, without escaping, so a line feed inside the path,
// nick or nonce would let two different requests sign the same bytes; such a
// field is refused with code "bad_arg". The body is last and may hold
// anything.
Result<Bytes> signing_bytes_in(std::string_view domain, std::string_view path, std::string_view nick,
                               TimestampSecs ts, std::string_view nonce, std::string_view body);

// `signing_bytes_in` under the board's domain tag.
Result<Bytes> signing_bytes(std::string_view path, std::string_view nick, TimestampSecs ts,
                            std::string_view nonce, std::string_view body);

}  // namespace tosk_protocol
