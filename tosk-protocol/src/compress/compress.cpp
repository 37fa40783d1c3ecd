#include "tosk_protocol/compress.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace tosk_protocol::compress {

namespace {

// Candidate entries by their first two bytes, plus the one-byte entries by
// their byte. Looking only at the entries that can match, longest first and
// lowest index first among equals, yields exactly the longest-match,
// lowest-index choice of a scan over all 255 entries.
class TokenIndex {
 public:
  TokenIndex() {
    const auto dict = dictionary();
    std::array<std::uint8_t, 255> multi{};
    std::size_t n = 0;
    for (std::size_t i = 1; i < dict.size(); ++i) {
      const auto e = as_bytes(dict[i]);
      if (e.size() == 1) {
        if (!single_[e[0]]) single_[e[0]] = static_cast<std::uint8_t>(i);
      } else {
        multi[n++] = static_cast<std::uint8_t>(i);
      }
    }
    // Group by the first two bytes; within a group longer first, then lower
    // index (the sort is stable and `multi` ascends).
    std::stable_sort(multi.begin(), multi.begin() + static_cast<std::ptrdiff_t>(n), [&](auto a, auto b) {
      const auto ea = as_bytes(dict[a]), eb = as_bytes(dict[b]);
      if (ea[0] != eb[0]) return ea[0] < eb[0];
      if (ea[1] != eb[1]) return ea[1] < eb[1];
      return ea.size() > eb.size();
    });
    rows_.emplace_back();  // row 0: no candidates
    for (std::size_t j = 0; j < n; ++j) {
      const auto e = as_bytes(dict[multi[j]]);
      if (!row_of_[e[0]]) {
        row_of_[e[0]] = static_cast<std::uint8_t>(rows_.size());
        rows_.emplace_back();
      }
      Range& r = rows_[row_of_[e[0]]][e[1]];
      if (!r.count) r.start = static_cast<std::uint8_t>(j);
      ++r.count;
      candidates_[j] = Candidate::of(multi[j], e);
    }
  }

  // The entry that matches at in[p] under the greedy rule, or 0 for none.
  // Sets `len` to its length.
  std::uint8_t match(const std::uint8_t* in, std::size_t p, std::size_t n, std::size_t& len) const {
    const std::uint8_t b0 = in[p];
    if (p + 1 < n) {
      const Range r = rows_[row_of_[b0]][in[p + 1]];
      const std::size_t left = n - p;
      for (std::size_t c = r.start, end = r.start + r.count; c < end; ++c) {
        const Candidate& cand = candidates_[c];
        if (left >= 16 ? cand.matches16(in + p)
                       : cand.len <= left && std::memcmp(in + p, cand.bytes, cand.len) == 0) {
          len = cand.len;
          return cand.idx;
        }
      }
    }
    len = 1;
    return single_[b0];
  }

 private:
  struct Range {
    std::uint8_t start = 0;
    std::uint8_t count = 0;
  };
  // An entry padded to 16 bytes with the mask of its length, so that a match
  // is two masked word compares when 16 input bytes are readable.
  struct Candidate {
    std::uint64_t lo = 0, hi = 0, mask_lo = 0, mask_hi = 0;
    std::uint8_t bytes[16] = {};
    std::uint8_t len = 0;
    std::uint8_t idx = 0;

    static Candidate of(std::uint8_t idx, ByteView e) {
      Candidate c;
      c.idx = idx;
      c.len = static_cast<std::uint8_t>(e.size());
      std::memcpy(c.bytes, e.data(), e.size());
      std::uint8_t mask[16] = {};
      std::memset(mask, 0xff, e.size());
      std::memcpy(&c.lo, c.bytes, 8);
      std::memcpy(&c.hi, c.bytes + 8, 8);
      std::memcpy(&c.mask_lo, mask, 8);
      std::memcpy(&c.mask_hi, mask + 8, 8);
      return c;
    }
    bool matches16(const std::uint8_t* p) const {
      std::uint64_t a, b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + 8, 8);
      return (((a ^ lo) & mask_lo) | ((b ^ hi) & mask_hi)) == 0;
    }
  };
  std::array<std::uint8_t, 256> row_of_{};
  std::vector<std::array<Range, 256>> rows_;
  std::array<Candidate, 255> candidates_{};
  // The lowest entry (1..255) that is exactly the byte b, or 0 for none.
  std::array<std::uint8_t, 256> single_{};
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
  std::uint8_t* w = dst;
  std::uint8_t* const stop = dst + limit;
  std::size_t p = 0;
  while (p < n) {
    if (w >= stop) return limit;
    std::size_t len = 1;
    if (const std::uint8_t idx = ix.match(in, p, n, len)) {
      w[0] = 0;
      w[1] = idx;
      w += 2;
    } else if (in[p] == 0) {
      w[0] = 0;
      w[1] = 0;
      w += 2;
    } else {
      *w++ = in[p];
    }
    p += len;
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
