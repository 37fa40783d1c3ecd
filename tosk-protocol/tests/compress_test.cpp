/*
 * Tests the payload compressor: a fixed 256-entry dictionary, a greedy tokenizer that writes 00
 * plus an entry index for each match and copies other bytes as literals, with a literal zero
 * doubled to 00 00, and a one-byte frame tag choosing raw (0) or tokens (1). plain_tokens restates
 * the greedy rule as a brute-force reference, and random_payload feeds both it and the real
 * tokenizer inputs dense in dictionary words. Framing keeps tokens only when strictly shorter.
 * Unframe caps the payload while expanding, checks frame size before the tag and reports
 * truncation ahead of the cap.
 */
#include "tosk_protocol/compress.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <random>
#include <set>

#include "tosk_protocol/hex.h"
#include "tosk_protocol/testing/hex.h"

namespace tosk_protocol::compress {
namespace {

using tosk_protocol::testing::from_hex;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Starts from an empty buffer because compress_tokens appends.
Bytes tokens(ByteView payload) {
  Bytes out;
  compress_tokens(payload, out);
  return out;
}

// Marks the test failed if frame refuses, yet still returns whatever was written.
Bytes framed(ByteView payload) {
  Bytes out;
  EXPECT_TRUE(frame(payload, out));
  return out;
}

// The greedy rule written as plainly as possible: every searchable entry at
// every position, a later one kept only when strictly longer.
Bytes plain_tokens(ByteView in) {
  const auto dict = dictionary();
  Bytes out;
  std::size_t p = 0;
  while (p < in.size()) {
    std::size_t best = 0;
    std::size_t best_len = 0;
    // Entry 0 is never searched: a zero byte takes the literal path and becomes 00 00, which
    // decodes through entry 0, as the Unframe case 010000 shows.
    for (std::size_t i = 1; i < 256; ++i) {
      const auto e = dict[i];
      if (e.size() <= in.size() - p && std::memcmp(in.data() + p, e.data(), e.size()) == 0 &&
          e.size() > best_len) {
        best = i;
        best_len = e.size();
      }
    }
    if (best_len) {
      out.push_back(0);
      out.push_back(static_cast<std::uint8_t>(best));
      p += best_len;
    } else {
      // A literal zero gets a leading 00 so it is not read as a token marker.
      if (in[p] == 0) out.push_back(0);
      out.push_back(in[p]);
      ++p;
    }
  }
  return out;
}

// Payloads rich in dictionary words, their prefixes and overlaps, zeros and
// arbitrary bytes, so that ties and near-misses are frequent.
Bytes random_payload(std::mt19937& rng, std::size_t max_items) {
  const auto dict = dictionary();
  Bytes out;
  // Item count is drawn from 0 to max_items inclusive, so empty payloads occur.
  const std::size_t items = rng() % (max_items + 1);
  for (std::size_t i = 0; i < items; ++i) {
    switch (rng() % 5) {
      case 0:
      // Two in five items are whole entries.
      case 1: {
        const auto e = dict[rng() % 256];
        out.insert(out.end(), e.begin(), e.end());
        break;
      }
      case 2: {
        const auto e = dict[rng() % 256];
        // A prefix from one byte up to the full entry, so matches often fall just short.
        out.insert(out.end(), e.begin(), e.begin() + static_cast<std::ptrdiff_t>(rng() % e.size() + 1));
        break;
      }
      case 3: out.push_back(static_cast<std::uint8_t>(rng())); break;
      // Picks among space, nine common letters and the embedded zero at index 10; the 11 leaves
      // out the literal's terminator.
      default: out.push_back(static_cast<std::uint8_t>(" etaoinshr\0"[rng() % 11])); break;
    }
  }
  return out;
}

TEST(Dictionary, CheckedWhole) {
  const auto dict = dictionary();
  // Count, entry lengths from 1 to 15, total length and a SHA-256 of the concatenation pin the
  // table, so any edited entry changes the digest.
  ASSERT_EQ(dict.size(), 256u);
  std::string all;
  for (const auto e : dict) {
    EXPECT_GE(e.size(), 1u);
    EXPECT_LE(e.size(), 15u);
    all.append(e);
  }
  EXPECT_EQ(all.size(), 1168u);
  ASSERT_GE(sodium_init(), 0);
  ByteArray<crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(all.data()), all.size());
  EXPECT_EQ(hex::encode(digest), "baaff17ca97faae067cdf92a20893e651d5e65cfe33ee30fa7881f2ab903ff36");
}

TEST(Dictionary, DuplicatesAreExactlyTheKnownFour) {
  const auto dict = dictionary();
  std::set<std::pair<std::size_t, std::size_t>> dups;
  for (std::size_t i = 0; i < 256; ++i) {
    for (std::size_t j = i + 1; j < 256; ++j) {
      if (dict[i] == dict[j]) dups.insert({i, j});
    }
  }
  // Exactly these four index pairs hold equal entries; greedy output always names the lower index.
  const std::set<std::pair<std::size_t, std::size_t>> want = {{57, 187}, {89, 110}, {120, 143}, {122, 130}};
  EXPECT_EQ(dups, want);
}

TEST(CompressTokens, GreedyChoices) {
  struct Case {
    std::string_view payload;
    std::string_view stream;
  };
  using namespace std::string_view_literals;
  // Each payload must give this stream and decompress back. All four duplicate pairs appear:
  // Register gives 59 (89, not 110), Chat 39 (57, not 187), the comma 7a (122, not 130) and the
  // quote 78 (120, not 143).
  for (const auto& c : std::initializer_list<Case>{
           {" the "sv, "0001"},
           {"x"sv, "78"},
           {""sv, ""},
           {"\0"sv, "0000"},
           {"\0\0"sv, "00000000"},
           {" \0"sv, "00f6"},              // space then zero is one entry
           {"Register"sv, "0059"},         // lower of the two equal entries
           {"Chat"sv, "0039"},
           {","sv, "007a"},
           {"\""sv, "0078"},
           {"\n"sv, "0007"},                // a one-byte entry still wins over a literal
           {"\r\n"sv, "0008"},
           {"1000"sv, "00a5009a"},          // "100" beats "10" and "1"
           {"https://a"sv, "000561"},       // the longer scheme prefix
           {" thanks "sv, "0035"},          // longest of the " th" words
           {"Knocked"sv, "0064"},           // beats its prefix "Knock"
           {"Unsubscribe"sv, "006b"},
           {"ab"sv, "6162"},
           {"ing the "sv, "0003" "74686520"},  // "ing " takes the shared space
       }) {
    EXPECT_EQ(hex::encode(tokens(as_bytes(c.payload))), c.stream) << hex::encode(as_bytes(c.payload));
    EXPECT_EQ(decompress_tokens(from_hex(c.stream)), bytes_of(c.payload));
  }
}

TEST(CompressTokens, AppendsAfterExistingBytes) {
  Bytes out = {0xaa};
  compress_tokens(as_bytes(" the "), out);
  // compress_tokens appends, so the existing 0xaa stays in front.
  EXPECT_EQ(out, (Bytes{0xaa, 0x00, 0x01}));
}

TEST(CompressTokens, IndexedMatchesPlainRule) {
  std::mt19937 rng(20261212);
  for (int round = 0; round < 3000; ++round) {
    const Bytes payload = random_payload(rng, 60);
    ASSERT_EQ(tokens(payload), plain_tokens(payload)) << hex::encode(payload);
  }
  // Every entry alone, and every entry cut short by the end of the payload.
  for (const auto e : dictionary()) {
    // Cut prefixes end where a longer entry would need more input, exercising the match bounds at
    // the payload end.
    for (std::size_t n = 1; n <= e.size(); ++n) {
      const auto p = as_bytes(e.substr(0, n));
      ASSERT_EQ(tokens(p), plain_tokens(p)) << hex::encode(p);
    }
  }
}

TEST(Decompress, EveryIndexIsValid) {
  const auto dict = dictionary();
  for (std::size_t i = 0; i < 256; ++i) {
    const Bytes stream = {0x00, static_cast<std::uint8_t>(i)};
    // Index 0 decodes like any other, so no index is reserved in the decoder.
    EXPECT_EQ(decompress_tokens(stream), Bytes(dict[i].begin(), dict[i].end())) << i;
  }
  EXPECT_EQ(decompress_tokens(from_hex("002e")), bytes_of(" do "));
}

TEST(Frame, Vectors) {
  struct Case {
    std::string_view payload;
    std::string_view frame;
  };
  // Frames are a tag byte then a body; an empty payload is the lone tag 00.
  for (const auto& c : std::initializer_list<Case>{
           {" the ", "010001"},
           {"x", "0078"},
           {"", "00"},
           {",", "002c"},    // stream 00 7a is longer: raw
           {"ok", "006f6b"},  // stream 00 74 is as long: raw
           {"tosk", "0100a7"},
       }) {
    EXPECT_EQ(hex::encode(framed(as_bytes(c.payload))), c.frame) << c.payload;
  }
  Bytes out = {0xee};
  // frame appends after the existing 0xee as well.
  ASSERT_TRUE(frame(as_bytes("x"), out));
  EXPECT_EQ(out, (Bytes{0xee, 0x00, 0x78}));
}

TEST(Unframe, Table) {
  using K = FrameError::Kind;
  struct Case {
    std::string_view frame;
    std::expected<Bytes, FrameError> want;
  };
  // Both tags accept an empty body; 01610017 mixes a literal a with a token. A stream ending right
  // after a 00 marker, as in 0100 or 01616200, is truncated, and an unknown tag reports its value.
  const std::initializer_list<Case> cases = {
      {"00", Bytes{}},
      {"01", Bytes{}},
      {"0078", bytes_of("x")},
      {"0000", Bytes{0}},
      {"010001", bytes_of(" the ")},
      {"010000", Bytes{0}},
      {"01002e", bytes_of(" do ")},
      {"01610017", bytes_of("a be ")},
      {"", std::unexpected(FrameError{K::too_short})},
      {"0100", std::unexpected(FrameError{K::truncated})},
      {"01616200", std::unexpected(FrameError{K::truncated})},
      {"02", std::unexpected(FrameError{K::unknown_algo, 2})},
      {"ff0001", std::unexpected(FrameError{K::unknown_algo, 255})},
  };
  for (const auto& c : cases) EXPECT_EQ(unframe(from_hex(c.frame)), c.want) << c.frame;
}

TEST(FrameError, DisplayTexts) {
  using K = FrameError::Kind;
  EXPECT_EQ(FrameError{K::too_short}.display(), "frame too short");
  EXPECT_EQ(FrameError({K::unknown_algo, 2}).display(), "unknown frame algo 2");
  EXPECT_EQ(FrameError{K::truncated}.display(), "truncated token stream");
  EXPECT_EQ(FrameError{K::payload_too_large}.display(), "payload exceeds max frame bytes");
  // truncated maps to the bad_frame code and payload_too_large to too_large.
  EXPECT_EQ(to_error(FrameError{K::truncated}).code(), "bad_frame");
  EXPECT_EQ(to_error(FrameError{K::payload_too_large}).code(), "too_large");
}

// A tag-1 frame whose tokens expand to `body` bytes: tokens of the 13-byte
// entry 245, then literal 'a's, then `tail`.
Bytes expanding_frame(std::size_t body, ByteView tail = {}) {
  // Example: body 30 gives two tokens covering 26 bytes, then four literal a bytes.
  Bytes f = {tag_tokens};
  const std::size_t tokens = body / 13;
  for (std::size_t i = 0; i < tokens; ++i) {
    f.push_back(0x00);
    f.push_back(245);
  }
  f.insert(f.end(), body - tokens * 13, 'a');
  f.insert(f.end(), tail.begin(), tail.end());
  return f;
}

TEST(Limits, ExpansionStopsAtOneMebibyte) {
  // Output of exactly max_payload_bytes is still accepted.
  const auto exact = unframe(expanding_frame(max_payload_bytes));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), max_payload_bytes);

  const auto too_large = std::unexpected(FrameError{FrameError::Kind::payload_too_large});
  // One literal more, or a token that would cross the limit.
  EXPECT_EQ(unframe(expanding_frame(max_payload_bytes + 1)), too_large);
  const Bytes scheme_token = {0x00, 0x05};  // 8 bytes
  // Literals and tokens first expand to max - 7 bytes; the 8-byte token would reach max + 1 and is
  // refused, while from max - 8 it lands exactly on the cap.
  EXPECT_EQ(unframe(expanding_frame(max_payload_bytes - 7, scheme_token)), too_large);
  EXPECT_TRUE(unframe(expanding_frame(max_payload_bytes - 8, scheme_token)));
  // A lone trailing zero still reads as truncated when the output is full.
  const Bytes zero = {0x00};
  EXPECT_EQ(unframe(expanding_frame(max_payload_bytes, zero)),
            std::unexpected(FrameError{FrameError::Kind::truncated}));
}

TEST(Limits, FrameSizeCheckedFirst) {
  // A raw frame of max_frame_bytes is the tag plus max_payload_bytes of body, so the frame cap is
  // one more than the payload cap.
  Bytes raw(max_frame_bytes, 'a');
  raw[0] = tag_raw;
  EXPECT_EQ(unframe(raw)->size(), max_payload_bytes);
  raw.push_back('a');
  EXPECT_EQ(unframe(raw), std::unexpected(FrameError{FrameError::Kind::payload_too_large}));
  raw[0] = 7;  // the size is refused before the tag is looked at
  EXPECT_EQ(unframe(raw), std::unexpected(FrameError{FrameError::Kind::payload_too_large}));
}

TEST(Limits, SenderRefusesOversizedPayload) {
  std::mt19937 rng(5);
  Bytes payload(max_payload_bytes);
  // OR with 0x80 keeps every byte at 0x80 or above, so the frame falls back to raw, exactly
  // max_frame_bytes after the leading 0x42.
  for (auto& b : payload) b = static_cast<std::uint8_t>(rng() | 0x80);  // no dictionary hits
  Bytes out = {0x42};
  ASSERT_TRUE(frame(payload, out));
  EXPECT_EQ(out.size(), 1 + max_frame_bytes);
  EXPECT_EQ(unframe(ByteView(out).subspan(1)), payload);

  payload.push_back(0x80);
  out = {0x42};
  // One byte over is refused and out keeps only its 0x42, so a failed frame appends nothing.
  EXPECT_EQ(frame(payload, out), std::unexpected(FrameError{FrameError::Kind::payload_too_large}));
  EXPECT_EQ(out, Bytes{0x42});
}

TEST(Frame, RandomRoundTrips) {
  std::mt19937 rng(99);
  for (int round = 0; round < 2000; ++round) {
    const Bytes payload = random_payload(rng, 200);
    const Bytes f = framed(payload);
    ASSERT_FALSE(f.empty());
    // Raw fallback bounds every frame at one byte more than its payload.
    ASSERT_LE(f.size(), payload.size() + 1);
    ASSERT_EQ(unframe(f), payload) << hex::encode(payload);
    // The token stream alone must also round-trip, without the frame.
    ASSERT_EQ(decompress_tokens(tokens(payload)), payload);
  }
}

}  // namespace
}  // namespace tosk_protocol::compress
