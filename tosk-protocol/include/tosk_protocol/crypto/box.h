// Symmetric and public-key authenticated encryption, both XChaCha20-Poly1305
// with 24-byte nonces: the public-key box (X25519 between two static keys,
// then XChaCha20-Poly1305) and the IETF AEAD under a 32-byte key. Ciphertexts
// are the plaintext length plus a 16-byte tag. Pure functions; thread-safe.
#pragma once

#include <cstddef>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/crypto/secret.h"
#include "tosk_protocol/crypto/x25519.h"
#include "tosk_protocol/error.h"

namespace tosk_protocol::crypto {

inline constexpr std::size_t nonce_len = 24;
inline constexpr std::size_t tag_len = 16;
using Nonce24 = ByteArray<nonce_len>;

// Fails with "bad_key" when the keys agree on an all-zero secret.
Result<Bytes> box_seal(ByteView plaintext, const Nonce24& nonce, const X25519Public& recipient,
                       const X25519Secret& sender);
// Fails with "decrypt_failed" for a wrong key, a short or altered ciphertext,
// and with "bad_key" for a weak sender key.
Result<Bytes> box_open(ByteView ciphertext, const Nonce24& nonce, const X25519Public& sender,
                       const X25519Secret& recipient);

Bytes aead_seal(ByteView plaintext, const Nonce24& nonce, const Secret<32>& key, ByteView ad = {});
// Fails with "decrypt_failed" for a wrong key, nonce or data, or a short or
// altered ciphertext.
Result<Bytes> aead_open(ByteView ciphertext, const Nonce24& nonce, const Secret<32>& key,
                        ByteView ad = {});

}  // namespace tosk_protocol::crypto
