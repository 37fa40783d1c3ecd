#include "tosk_protocol/compress.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tosk_protocol::compress {

namespace {

// Candidate entries by their first two bytes, plus the one-byte entries by
// their byte. Looking only at the entries that can match, longest first and
// lowest index first among equals, yields exactly the longest-match,
// lowest-index choice of a scan over all 255 entries.
struct TokenIndex {
  // Entries 1..255 of two or more bytes whose first two bytes are k lie at
  // candidates[bucket_start[k] .. bucket_start[k + 1]).
  std::array<std::uint16_t, 65536 + 1> bucket_start{};
  std::array<std::uint8_t, 256> candidates{};
  // The lowest entry (1..255) that is exactly the byte b, or 0 for none.
  std::array<std::uint8_t, 256> single{};

  TokenIndex() {
    const auto dict = dictionary();
    std::array<std::uint16_t, 65536> counts{};
    std::array<std::uint8_t, 256> order{};
    std::size_t n = 0;
    for (std::size_t i = 1; i < dict.size(); ++i) {
      const auto e = as_bytes(dict[i]);
      if (e.size() == 1) {
        if (!single[e[0]]) single[e[0]] = static_cast<std::uint8_t>(i);
      } else {
        ++counts[key(e[0], e[1])];
        order[n++] = static_cast<std::uint8_t>(i);
      }
    }
    // Within a bucket: longer first, then lower index (stable sort keeps it).
    std::stable_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n),
                     [&](std::uint8_t a, std::uint8_t b) { return dict[a].size() > dict[b].size(); });
    std::uint16_t acc = 0;
    for (std::size_t k = 0; k < counts.size(); ++k) {
      bucket_start[k] = acc;
      acc = static_cast<std::uint16_t>(acc + counts[k]);
    }
    bucket_start[counts.size()] = acc;
    std::array<std::uint16_t, 65536> fill{};
    for (std::size_t j = 0; j < n; ++j) {
      const auto e = as_bytes(dict[order[j]]);
      const auto k = key(e[0], e[1]);
      candidates[bucket_start[k] + fill[k]++] = order[j];
    }
  }

  static std::size_t key(std::uint8_t b0, std::uint8_t b1) { return (std::size_t{b0} << 8) | b1; }
};

const TokenIndex& token_index() {
  static const TokenIndex index;
  return index;
}

// Writes the token stream of in[0, n) to dst. Stops and returns `limit` as
// soon as the stream reaches `limit` bytes; otherwise returns the stream's
// length. dst must have room for min(2 n, limit + 1) bytes: an item is at most
// two bytes and the limit is checked before each.
std::size_t compress_raw(const std::uint8_t* in, std::size_t n, std::uint8_t* dst, std::size_t limit) {
  const TokenIndex& ix = token_index();
  const auto dict = dictionary();
  std::uint8_t* w = dst;
  std::uint8_t* const stop = dst + limit;
  std::size_t p = 0;
  while (p < n) {
    if (w >= stop) return limit;
    const std::uint8_t b0 = in[p];
    if (p + 1 < n) {
      const std::size_t k = TokenIndex::key(b0, in[p + 1]);
      const std::size_t left = n - p;
      for (std::size_t c = ix.bucket_start[k], end = ix.bucket_start[k + 1]; c < end; ++c) {
        const std::uint8_t idx = ix.candidates[c];
        const std::string_view e = dict[idx];
        if (e.size() <= left && std::memcmp(in + p, e.data(), e.size()) == 0) {
          w[0] = 0;
          w[1] = idx;
          w += 2;
          p += e.size();
          goto next;
        }
      }
    }
    if (const std::uint8_t s = ix.single[b0]) {
      w[0] = 0;
      w[1] = s;
      w += 2;
    } else if (b0 == 0) {
      w[0] = 0;
      w[1] = 0;
      w += 2;
    } else {
      *w++ = b0;
    }
    ++p;
  next:;
  }
  return std::min(static_cast<std::size_t>(w - dst), limit);
}

}  // namespace

std::string FrameError::display() const {
  switch (kind) {
    case Kind::too_short: return "frame too short";
    case Kind::unknown_algo: return fmt::format("unknown frame algo {}", tag);
    case Kind::truncated: return "truncated token stream";
    case Kind::payload_too_large: return "payload exceeds max frame bytes";
  }
  return "frame error";
}

Error to_error(const FrameError& e) {
  return Error(e.kind == FrameError::Kind::payload_too_large ? "too_large" : "bad_frame", e.display());
}

void compress_tokens(ByteView payload, Bytes& out) {
  const std::size_t start = out.size();
  out.resize(start + 2 * payload.size());
  const std::size_t len = compress_raw(payload.data(), payload.size(), out.data() + start, 2 * payload.size());
  out.resize(start + len);
}

std::expected<Bytes, FrameError> decompress_tokens(ByteView stream) {
  const auto dict = dictionary();
  Bytes out;
  out.reserve(std::min(stream.size(), max_payload_bytes));
  const std::uint8_t* p = stream.data();
  const std::uint8_t* const end = p + stream.size();
  while (p < end) {
    // Copy the run of literals up to the next token at once.
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
    const std::uint8_t* run_end = zero ? zero : end;
    const auto run = static_cast<std::size_t>(run_end - p);
    if (run > max_payload_bytes - out.size()) return std::unexpected(FrameError{FrameError::Kind::payload_too_large});
    out.insert(out.end(), p, run_end);
    p = run_end;
    if (p == end) break;
    if (p + 1 == end) return std::unexpected(FrameError{FrameError::Kind::truncated});
    const std::string_view e = dict[p[1]];
    if (e.size() > max_payload_bytes - out.size()) {
      return std::unexpected(FrameError{FrameError::Kind::payload_too_large});
    }
    out.insert(out.end(), e.begin(), e.end());
    p += 2;
  }
  return out;
}

std::expected<void, FrameError> frame(ByteView payload, Bytes& out) {
  if (payload.size() > max_payload_bytes) return std::unexpected(FrameError{FrameError::Kind::payload_too_large});
  const std::size_t start = out.size();
  out.resize(start + 1 + payload.size() + 1);
  // The stream is only worth sending while strictly shorter than the payload.
  const std::size_t len = compress_raw(payload.data(), payload.size(), out.data() + start + 1, payload.size());
  if (len < payload.size()) {
    out[start] = tag_tokens;
    out.resize(start + 1 + len);
  } else {
    out.resize(start + 1);
    out[start] = tag_raw;
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return {};
}

std::expected<Bytes, FrameError> unframe(ByteView frame) {
  if (frame.empty()) return std::unexpected(FrameError{FrameError::Kind::too_short});
  if (frame.size() > max_frame_bytes) return std::unexpected(FrameError{FrameError::Kind::payload_too_large});
  const auto rest = frame.subspan(1);
  switch (frame[0]) {
    case tag_raw: return Bytes(rest.begin(), rest.end());
    case tag_tokens: return decompress_tokens(rest);
    default: return std::unexpected(FrameError{FrameError::Kind::unknown_algo, frame[0]});
  }
}

}  // namespace tosk_protocol::compress
