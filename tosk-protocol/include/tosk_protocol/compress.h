// The payload frame every relay message and every tunnel payload travels in:
// a tag byte (0 raw, 1 token-compressed), then the bytes. The compression
// replaces dictionary words with two-byte tokens; the dictionary is part of the
// wire format. Pure functions; thread-safe.
//
// Token stream: a byte other than 0x00 stands for itself; 0x00 i stands for
// dictionary entry i (entry 0 is the byte 0x00, so a literal zero is 00 00).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/error.h"

namespace tosk_protocol::compress {

// An expanded payload holds at most 1 MiB; a frame, its tag and 1 MiB more.
inline constexpr std::size_t max_payload_bytes = std::size_t{1} << 20;
inline constexpr std::size_t max_frame_bytes = max_payload_bytes + 1;

inline constexpr std::uint8_t tag_raw = 0;
inline constexpr std::uint8_t tag_tokens = 1;

struct FrameError {
  enum class Kind : std::uint8_t { too_short, unknown_algo, truncated, payload_too_large };
  Kind kind = Kind::too_short;
  std::uint8_t tag = 0;  // for unknown_algo

  // "frame too short", "unknown frame algo {tag}", "truncated token stream",
  // "payload exceeds max frame bytes".
  std::string display() const;
  friend bool operator==(const FrameError&, const FrameError&) = default;
};

// Code "too_large" for payload_too_large, else "bad_frame"; the display text.
Error to_error(const FrameError& e);

// The 256 entries by index, each 1 to 15 bytes. Some texts occur twice; the
// compressor only emits the lower index, the expander accepts both.
std::span<const std::string_view, 256> dictionary();

// Appends the token stream of `payload`: at each position the longest entry
// (1..255) that matches, the lowest index among equally long ones, else the
// byte as a literal.
void compress_tokens(ByteView payload, Bytes& out);

// Expands a token stream. Fails on a lone trailing 0x00 (truncated) or when
// the output would pass `max_payload_bytes`.
std::expected<Bytes, FrameError> decompress_tokens(ByteView stream);

// Appends one frame holding `payload`: compressed when the token stream is
// strictly shorter than the payload, raw otherwise. A payload over
// `max_payload_bytes` would be refused by every receiver, so it is refused
// here and nothing is appended.
std::expected<void, FrameError> frame(ByteView payload, Bytes& out);

// The payload of one frame (a copy).
std::expected<Bytes, FrameError> unframe(ByteView frame);

}  // namespace tosk_protocol::compress
