// Four chunks (or parents) at once with SSE4.1: state word i of all four
// inputs lives in one 128-bit register. Compiled for SSE4.1 per function;
// only called when the CPU has it.
#include "blake3_impl.h"

#if defined(__x86_64__)
#include <immintrin.h>

// Every helper below and hash4 carry this attribute, because the SSE4.1 byte shuffle and the other
// intrinsics need that target in the function that uses them.
#define TOSK_SSE41 __attribute__((target("sse4.1")))

namespace tosk_protocol::crypto::blake3_impl {

namespace {

using V = __m128i;

TOSK_SSE41 inline V add(V a, V b) { return _mm_add_epi32(a, b); }
TOSK_SSE41 inline V xor_(V a, V b) { return _mm_xor_si128(a, b); }
TOSK_SSE41 inline V set1(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
// A rotation by 16 or 8 moves whole bytes, so one byte shuffle inside each 32-bit lane does it;
// rotations by 12 and 7 need a shift pair.
TOSK_SSE41 inline V rot16(V x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
// Right rotation by 12 as (x >> 12) | (x << 20), matching the portable rotr.
TOSK_SSE41 inline V rot12(V x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
TOSK_SSE41 inline V rot8(V x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
TOSK_SSE41 inline V rot7(V x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

// The portable g applied lane-wise, so each of the four lanes runs an independent compression.
TOSK_SSE41 inline void g(V* v, int a, int b, int c, int d, V x, V y) {
  v[a] = add(add(v[a], v[b]), x);
  v[d] = rot16(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot12(xor_(v[b], v[c]));
  v[a] = add(add(v[a], v[b]), y);
  v[d] = rot8(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot7(xor_(v[b], v[c]));
}

// Column mixes, then diagonal mixes; s is one schedule row choosing the message word pairs.
TOSK_SSE41 inline void round(V* v, const V* m, const std::uint8_t* s) {
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// Transposes a 4x4 matrix of 32-bit words held as four rows.
TOSK_SSE41 inline void transpose(V* r) {
  // Afterwards lane i of r[j] holds what lane j of r[i] held before: the 32-bit unpacks interleave
  // pairs of rows and the 64-bit unpacks gather the matching halves.
  V t0 = _mm_unpacklo_epi32(r[0], r[1]), t1 = _mm_unpackhi_epi32(r[0], r[1]);
  V t2 = _mm_unpacklo_epi32(r[2], r[3]), t3 = _mm_unpackhi_epi32(r[2], r[3]);
  r[0] = _mm_unpacklo_epi64(t0, t2);
  r[1] = _mm_unpackhi_epi64(t0, t2);
  r[2] = _mm_unpacklo_epi64(t1, t3);
  r[3] = _mm_unpackhi_epi64(t1, t3);
}

// Always reads in[0] to in[3] and writes 128 bytes, so exactly four inputs must be passed.
TOSK_SSE41 void hash4(const std::uint8_t* const* in, std::size_t blocks, const std::uint32_t key[8],
                      std::uint64_t counter, bool increment, std::uint8_t flags,
                      std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  V h[8];
  for (int i = 0; i < 8; ++i) h[i] = set1(key[i]);
  // The alignas(16) is what makes the aligned _mm_load_si128 below valid. Each lane gets counter +
  // i only when increment is set, split into low and high words.
  alignas(16) std::uint32_t lo[4], hi[4];
  for (int i = 0; i < 4; ++i) {
    std::uint64_t c = counter + (increment ? i : 0);
    lo[i] = static_cast<std::uint32_t>(c);
    hi[i] = static_cast<std::uint32_t>(c >> 32);
  }
  const V counter_lo = _mm_load_si128(reinterpret_cast<const V*>(lo));
  const V counter_hi = _mm_load_si128(reinterpret_cast<const V*>(hi));
  // The start flag applies only to the first block and the end flag to the last; resetting f to
  // flags after each block drops the start flag. A single block gets both flags.
  std::uint8_t f = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) f |= flags_end;
    V m[16];
    // The block is read as four 16-byte groups, and group g holds words 4g to 4g+3; after the
    // transpose, lane i of m[4g+j] is word 4g+j of input i.
    for (int group = 0; group < 4; ++group) {
      V* r = m + 4 * group;
      for (int i = 0; i < 4; ++i) {
        r[i] = _mm_loadu_si128(reinterpret_cast<const V*>(in[i] + b * block_len + 16 * group));
      }
      transpose(r);
    }
    // The same state layout as the portable compress, with the full block length because inputs
    // are whole blocks.
    V v[16] = {h[0],  h[1],       h[2],       h[3],
               h[4],  h[5],       h[6],       h[7],
               set1(iv[0]), set1(iv[1]), set1(iv[2]), set1(iv[3]),
               counter_lo, counter_hi, set1(block_len), set1(f)};
    for (const auto& s : schedule) round(v, m, s);
    // Only the chaining-value half of the output is kept for the next block.
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
    f = flags;
  }
  // h[0..3] hold words 0 to 3 and h[4..7] words 4 to 7 across the four inputs; transposing each
  // 4x4 block gives every input its two 16-byte halves.
  transpose(h);
  transpose(h + 4);
  // Input i's first four words go to out + 32 * i and its last four to the 16 bytes after them.
  for (int i = 0; i < 4; ++i) {
    _mm_storeu_si128(reinterpret_cast<V*>(out + 32 * i), h[i]);
    _mm_storeu_si128(reinterpret_cast<V*>(out + 32 * i + 16), h[4 + i]);
  }
}

}  // namespace

void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t num_inputs,
                     std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                     bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                     std::uint8_t flags_end, std::uint8_t* out) {
  // Counters advance by four only when incrementing, as parent batches share one counter; fewer
  // than four leftover inputs go to the portable loop.
  while (num_inputs >= 4) {
    hash4(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += 4;
    inputs += 4;
    num_inputs -= 4;
    out += 4 * 32;
  }
  hash_many_portable(inputs, num_inputs, blocks, key, counter, increment_counter, flags,
                     flags_start, flags_end, out);
}

}  // namespace tosk_protocol::crypto::blake3_impl

#else

namespace tosk_protocol::crypto::blake3_impl {
// Builds that are not x86-64 keep the symbol and forward to the portable code.
void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t num_inputs,
                     std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                     bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                     std::uint8_t flags_end, std::uint8_t* out) {
  hash_many_portable(inputs, num_inputs, blocks, key, counter, increment_counter, flags,
                     flags_start, flags_end, out);
}
}  // namespace tosk_protocol::crypto::blake3_impl

#endif
