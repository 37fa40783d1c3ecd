/*
 * Implements BLAKE2s hashing, an HMAC built on it, and a two-output HKDF. hkdf2 calls
 * hmac_blake2s, which calls keyed_block_hash twice: an inner pass with pad 0x36 and an outer pass
 * with pad 0x5c, each over the key padded to one hash block. Key-derived buffers live in Secret,
 * and each keyed hash state is wiped after use.
 */
#include "tosk_p2p/crypto/kdf.h"

#include <blake2.h>

#include <cassert>
#include <cstdint>

namespace tosk_p2p::crypto {

namespace {

using tosk_protocol::crypto::secret_detail::wipe;

// BLAKE2s over a block of key bytes XORed with `pad`, then the data.
void keyed_block_hash(std::uint8_t* out, ByteView key, std::uint8_t pad, ByteView d1, ByteView d2) {
  Secret<hash_block_len> block;
  for (std::size_t i = 0; i < hash_block_len; ++i) {
    // Block bytes past the key's length are zero before the XOR, so a 32-byte key fills the first
    // 32 bytes and every later byte equals `pad`.
    block.data()[i] = static_cast<std::uint8_t>((i < key.size() ? key[i] : 0) ^ pad);
  }
  blake2s_state st;
  blake2s_init(&st, hash_len);
  blake2s_update(&st, block.data(), block.size());
  if (!d1.empty()) blake2s_update(&st, d1.data(), d1.size());
  if (!d2.empty()) blake2s_update(&st, d2.data(), d2.size());
  blake2s_final(&st, out, hash_len);
  // The state has absorbed key-derived bytes, so it is wiped before it leaves scope.
  wipe(&st, sizeof st);
}

}  // namespace

Hash blake2s(ByteView a, ByteView b) {
  Hash out;
  blake2s_state st;
  blake2s_init(&st, hash_len);
  // Empty views are skipped rather than passed to the update call.
  if (!a.empty()) blake2s_update(&st, a.data(), a.size());
  if (!b.empty()) blake2s_update(&st, b.data(), b.size());
  blake2s_final(&st, out.data(), out.size());
  return out;
}

Secret<hash_len> hmac_blake2s(ByteView key, ByteView data1, ByteView data2) {
  // Longer keys would first be hashed; nothing here derives one.
  assert(key.size() <= hash_block_len);
  Secret<hash_len> inner;
  keyed_block_hash(inner.data(), key, 0x36, data1, data2);
  Secret<hash_len> out;
  // The outer pass hashes only the inner digest, with the same key under the other pad.
  keyed_block_hash(out.data(), key, 0x5c, inner.view(), {});
  return out;
}

HkdfPair hkdf2(const Secret<hash_len>& chaining_key, ByteView input_key_material) {
  const auto temp = hmac_blake2s(chaining_key.view(), input_key_material);
  static constexpr std::uint8_t one[] = {0x01};
  static constexpr std::uint8_t two[] = {0x02};
  // HKDF expand: first = HMAC(temp, 0x01), then second = HMAC(temp, first || 0x02), so second
  // depends on first.
  auto first = hmac_blake2s(temp.view(), one);
  auto second = hmac_blake2s(temp.view(), first.view(), two);
  return {std::move(first), std::move(second)};
}

}  // namespace tosk_p2p::crypto
