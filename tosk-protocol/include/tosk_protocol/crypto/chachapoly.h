// ChaCha20-Poly1305 in its IETF form (96-bit nonce) under a counted nonce:
// four zero bytes, then a 64-bit little-endian counter. This is the cipher of
// counter-driven protocols; the caller owns the counter and must never use a
// value twice under one key. Ciphertexts are the plaintext length plus a
// 16-byte tag. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/crypto/secret.h"
#include "tosk_protocol/error.h"

namespace tosk_protocol::crypto {

inline constexpr std::size_t chachapoly_tag_len = 16;

// Writes plaintext.size() + 16 bytes into `out`, which must be exactly that
// long. `out` may not overlap the plaintext except by starting at the same
// address.
void chachapoly_seal_into(std::span<std::uint8_t> out, const Secret<32>& key,
                          std::uint64_t counter, ByteView ad, ByteView plaintext);
Bytes chachapoly_seal(const Secret<32>& key, std::uint64_t counter, ByteView ad,
                      ByteView plaintext);

// Fails with "decrypt_failed" for a wrong key, counter or data, or a short or
// altered ciphertext.
Result<Bytes> chachapoly_open(const Secret<32>& key, std::uint64_t counter, ByteView ad,
                              ByteView ciphertext);

}  // namespace tosk_protocol::crypto
