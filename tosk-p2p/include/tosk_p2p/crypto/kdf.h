// The hash and key derivation of the tunnel handshake: BLAKE2s-256, HMAC over
// it (64-byte blocks) and the two-output HKDF of the Noise framework. Derived
// keys are `Secret`s and every intermediate is wiped. Pure functions;
// thread-safe.
#pragma once

#include <cstddef>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/crypto/secret.h"

namespace tosk_p2p::crypto {

using tosk_protocol::ByteArray;
using tosk_protocol::ByteView;
using tosk_protocol::crypto::Secret;

inline constexpr std::size_t hash_len = 32;
inline constexpr std::size_t hash_block_len = 64;
using Hash = ByteArray<hash_len>;

// BLAKE2s-256 of a then b, as one input (saves the caller a concatenation).
Hash blake2s(ByteView a, ByteView b = {});

// HMAC-BLAKE2s of data1 then data2 under `key` (at most one block).
Secret<hash_len> hmac_blake2s(ByteView key, ByteView data1, ByteView data2 = {});

struct HkdfPair {
  Secret<hash_len> first;
  Secret<hash_len> second;
};

// HKDF with two outputs: temp = HMAC(ck, ikm); first = HMAC(temp, 0x01);
// second = HMAC(temp, first || 0x02).
HkdfPair hkdf2(const Secret<hash_len>& chaining_key, ByteView input_key_material);

}  // namespace tosk_p2p::crypto
