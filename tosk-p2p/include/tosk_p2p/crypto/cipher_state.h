// One direction of Noise encryption: a ChaCha20-Poly1305 key (or none yet)
// and its 64-bit nonce counter. Without a key, "encryption" passes the bytes
// through, as the handshake's first steps require. The counter moves only
// when an operation succeeds, so a forged ciphertext leaves the state as it
// was. Move-only (the key wipes itself); single owner, not thread-safe.
#pragma once

#include <cstdint>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/crypto/secret.h"
#include "tosk_protocol/error.h"

namespace tosk_p2p::crypto::noise {

using tosk_protocol::Bytes;
using tosk_protocol::ByteView;
using tosk_protocol::Result;
using tosk_protocol::crypto::Secret;

inline constexpr std::size_t tag_len = 16;
// The largest Noise message of any kind.
inline constexpr std::size_t max_message_len = 65535;

class CipherState {
 public:
  // No key: encrypt and decrypt copy the bytes.
  CipherState() = default;
  explicit CipherState(Secret<32> key) : key_(std::move(key)), has_key_(true) {}

  CipherState clone() const;

  bool has_key() const { return has_key_; }
  std::uint64_t nonce() const { return nonce_; }

  // Appends the ciphertext (plaintext + 16-byte tag) to `out`. Fails, with
  // nothing appended, once the counter reaches 2^64 - 1 (reserved).
  tosk_protocol::Status encrypt_with_ad(ByteView ad, ByteView plaintext, Bytes& out);
  // Fails with "decrypt_failed" for a ciphertext that does not authenticate
  // under the current counter; the counter then stays.
  Result<Bytes> decrypt_with_ad(ByteView ad, ByteView ciphertext);
  // Decrypts under the given counter value and leaves the counter alone:
  // for ciphertexts that carry their number and may arrive out of order.
  Result<Bytes> decrypt_at(std::uint64_t nonce, ByteView ad, ByteView ciphertext) const;

 private:
  Secret<32> key_;
  bool has_key_ = false;
  std::uint64_t nonce_ = 0;
};

}  // namespace tosk_p2p::crypto::noise
