// The plain C++ compression function; every other backend must agree with it.
#include "blake3_impl.h"

namespace tosk_protocol::crypto::blake3_impl {

namespace {

// n is only 16, 12, 8 or 7 in this file, so neither shift ever reaches 0 or 32.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// One quarter-round: it mixes state words a, b, c and d with the two message words x and y.
inline void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

}  // namespace

// All 64 bytes of block are read whatever len is, so any bytes past len take part in the result
// and the caller must set them. The 64-bit counter fills state words 12 and 13 as its low and high
// halves.
void compress(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t len,
              std::uint64_t counter, std::uint8_t flags, std::uint32_t out[16]) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  std::uint32_t v[16] = {cv[0],  cv[1],  cv[2],  cv[3],
                         cv[4],  cv[5],  cv[6],  cv[7],
                         iv[0],  iv[1],  iv[2],  iv[3],
                         static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32),
                         len,    flags};
  // Seven rounds, one per schedule row; each row mixes the columns first and then the diagonals.
  for (const auto& s : schedule) {
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  // The first eight words are the new chaining value; the second eight, folded with the input cv,
  // are the extra output used for extended output.
  for (int i = 0; i < 8; ++i) {
    out[i] = v[i] ^ v[i + 8];
    out[i + 8] = v[i + 8] ^ cv[i];
  }
}

// Inputs are hashed one after another, with the chaining value carried from block to block; with
// one block, flags_start and flags_end both apply to it.
void hash_many_portable(const std::uint8_t* const* inputs, std::size_t num_inputs,
                        std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                        bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                        std::uint8_t flags_end, std::uint8_t* out) {
  for (std::size_t i = 0; i < num_inputs; ++i) {
    std::uint32_t cv[8];
    std::memcpy(cv, key, sizeof cv);
    std::uint8_t f = flags | flags_start;
    for (std::size_t b = 0; b < blocks; ++b) {
      if (b + 1 == blocks) f |= flags_end;
      std::uint32_t full[16];
      compress(cv, inputs[i] + b * block_len, block_len, counter, f, full);
      std::memcpy(cv, full, sizeof cv);
      f = flags;
    }
    for (int w = 0; w < 8; ++w) store32(out + 32 * i + 4 * w, cv[w]);
    // The counter steps once per input, not per block, so all blocks of one input share the same
    // counter.
    if (increment_counter) ++counter;
  }
}

}  // namespace tosk_protocol::crypto::blake3_impl
