// Eight chunks (or parents) at once with AVX2: state word i of all eight
// inputs lives in one 256-bit register, so the rounds read exactly like the
// scalar ones. Compiled for AVX2 per function; only called when the CPU has it.
#include "blake3_impl.h"

#if defined(__x86_64__)
#include <immintrin.h>

// Every helper below carries this attribute as well as hash8, because the 256-bit intrinsics need
// the avx2 target in each function that uses them, while the rest of the build stays at the
// baseline instruction set.
#define TOSK_AVX2 __attribute__((target("avx2")))

namespace tosk_protocol::crypto::blake3_impl {

namespace {

using V = __m256i;

TOSK_AVX2 inline V add(V a, V b) { return _mm256_add_epi32(a, b); }
TOSK_AVX2 inline V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
TOSK_AVX2 inline V set1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
// A rotation by 16 or 8 moves whole bytes, so one byte shuffle inside each 32-bit lane does it;
// rot12 and rot7 below need a shift pair joined by OR instead.
TOSK_AVX2 inline V rot16(V x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0,
                                                3, 2, 13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6,
                                                1, 0, 3, 2));
}
// Right rotation by 12 as (x >> 12) | (x << 20), the lane-wise form of the portable rotr(x, 12).
TOSK_AVX2 inline V rot12(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
TOSK_AVX2 inline V rot8(V x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3,
                                                2, 1, 12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5,
                                                0, 3, 2, 1));
}
TOSK_AVX2 inline V rot7(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

// The same mixing steps as the portable g, done on all eight lanes at once, so each lane carries
// its own independent compression.
TOSK_AVX2 inline void g(V* v, int a, int b, int c, int d, V x, V y) {
  v[a] = add(add(v[a], v[b]), x);
  v[d] = rot16(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot12(xor_(v[b], v[c]));
  v[a] = add(add(v[a], v[b]), y);
  v[d] = rot8(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot7(xor_(v[b], v[c]));
}

// Four column mixes, then four diagonal mixes; s is one row of the schedule, naming which message
// words feed each g.
TOSK_AVX2 inline void round(V* v, const V* m, const std::uint8_t* s) {
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// Transposes an 8x8 matrix of 32-bit words held as eight rows.
TOSK_AVX2 inline void transpose(V* r) {
  // The 32-bit unpacks interleave pairs of rows and the 64-bit unpacks build 4x4 blocks inside
  // each 128-bit half; the 0x20 permutes then join the low halves and the 0x31 permutes the high
  // halves. Afterwards lane i of r[j] holds what lane j of r[i] held before.
  V t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  V t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  V t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  V t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  V u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  V u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  V u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  V u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// m[j] = message word j of all eight inputs' block at `offset`.
TOSK_AVX2 inline void load_msg(const std::uint8_t* const* in, std::size_t offset, V* m) {
  // Each input's 64-byte block is read as two 32-byte rows, words 0 to 7 and then words 8 to 15.
  // Transposing each group of eight rows turns input-major rows into word-major vectors: half 0
  // fills m[0..7] and half 1 fills m[8..15].
  for (int half = 0; half < 2; ++half) {
    V* r = m + 8 * half;
    for (int i = 0; i < 8; ++i) {
      r[i] = _mm256_loadu_si256(reinterpret_cast<const V*>(in[i] + offset + 32 * half));
    }
    transpose(r);
  }
}

// Always reads in[0] to in[7] and writes 256 bytes, so the caller must pass exactly eight inputs
// of `blocks` whole blocks each.
TOSK_AVX2 void hash8(const std::uint8_t* const* in, std::size_t blocks, const std::uint32_t key[8],
                     std::uint64_t counter, bool increment, std::uint8_t flags,
                     std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  V h[8];
  // The key is broadcast to all lanes, so each lane starts its chaining value from the key.
  for (int i = 0; i < 8; ++i) h[i] = set1(key[i]);
  alignas(32) std::uint32_t lo[8], hi[8];
  // Each lane's 64-bit counter is split into the low and high state words. For example, counter
  // 0xFFFFFFFF with increment gives lane 1 the counter 0x100000000, so lo is 0 and hi is 1.
  for (int i = 0; i < 8; ++i) {
    std::uint64_t c = counter + (increment ? i : 0);
    lo[i] = static_cast<std::uint32_t>(c);
    hi[i] = static_cast<std::uint32_t>(c >> 32);
  }
  // The aligned load is valid only because lo and hi are declared alignas(32).
  const V counter_lo = _mm256_load_si256(reinterpret_cast<const V*>(lo));
  const V counter_hi = _mm256_load_si256(reinterpret_cast<const V*>(hi));
  // flags_start goes only on the first block and flags_end only on the last. With blocks == 1 both
  // land on the same block, and resetting f to flags after each block keeps the start flag off the
  // later blocks.
  std::uint8_t f = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) f |= flags_end;
    V m[16];
    load_msg(in, b * block_len, m);
    // The state layout matches the portable compress: chaining value, the first four iv words,
    // counter low and high, block length, then flags. The block length is always a full 64 here
    // because inputs are whole blocks.
    V v[16] = {h[0],  h[1],       h[2],       h[3],
               h[4],  h[5],       h[6],       h[7],
               set1(iv[0]), set1(iv[1]), set1(iv[2]), set1(iv[3]),
               counter_lo, counter_hi, set1(block_len), set1(f)};
    for (const auto& s : schedule) round(v, m, s);
    // Only the first eight output words, the new chaining value, are computed; the second half
    // that the portable compress also produces is not needed here.
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
    f = flags;
  }
  // Transposing back to input-major order makes each input's 32-byte chaining value contiguous at
  // out + 32 * i.
  transpose(h);
  for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<V*>(out + 32 * i), h[i]);
}

}  // namespace

void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t num_inputs,
                    std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                    bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                    std::uint8_t flags_end, std::uint8_t* out) {
  // Counters advance by eight only when increment_counter is set, so parent batches keep one
  // shared counter. The remainder below eight goes to the SSE4.1 path, which takes fours and
  // passes the rest on: 13 inputs become one hash8, one hash4 and one portable input.
  while (num_inputs >= 8) {
    hash8(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += 8;
    inputs += 8;
    num_inputs -= 8;
    out += 8 * 32;
  }
  hash_many_sse41(inputs, num_inputs, blocks, key, counter, increment_counter, flags,
                  flags_start, flags_end, out);
}

}  // namespace tosk_protocol::crypto::blake3_impl

#else

namespace tosk_protocol::crypto::blake3_impl {
// Builds that are not x86-64 keep the same symbol so the hasher can name it everywhere; it only
// forwards to the portable code.
void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t num_inputs,
                    std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                    bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                    std::uint8_t flags_end, std::uint8_t* out) {
  hash_many_portable(inputs, num_inputs, blocks, key, counter, increment_counter, flags,
                     flags_start, flags_end, out);
}
}  // namespace tosk_protocol::crypto::blake3_impl

#endif
