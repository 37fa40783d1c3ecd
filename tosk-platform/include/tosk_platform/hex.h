// Fixed-size hex texts (room ids of 32 digits, keys of 64), the short key
// fingerprint and text shortening for messages. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/hex.h"

namespace tosk_platform::hex {

using tosk_protocol::ByteArray;
using tosk_protocol::ByteView;

// Exactly 2N hex digits of either case into N bytes. Fails (code
// "invalid_hex") with "hex length must be {2N}, got {len}" or "invalid hex
// digit". Instantiated for N = 16 and N = 32.
template <std::size_t N>
tosk_protocol::Result<ByteArray<N>> decode(std::string_view text);

extern template tosk_protocol::Result<ByteArray<16>> decode<16>(std::string_view);
extern template tosk_protocol::Result<ByteArray<32>> decode<32>(std::string_view);

// The first 4 bytes of the key as lower-case hex, then "…" (U+2026).
std::string short_fingerprint(ByteView key);

// The text itself when at most `n` bytes long, otherwise its first `n` bytes
// (fewer when byte `n` falls inside a UTF-8 character) followed by "…".
std::string truncate(std::string_view text, std::size_t n);

// The text without leading and trailing ASCII white space.
std::string_view trim_space(std::string_view text);

}  // namespace tosk_platform::hex
