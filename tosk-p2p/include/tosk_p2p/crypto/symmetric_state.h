// The Noise symmetric state: chaining key, handshake hash and the cipher
// they key. The handshake works on a clone of it while it reads or writes a
// message and keeps the clone only when every step succeeded. Move-only;
// single owner, not thread-safe.
#pragma once

#include <string_view>
#include <utility>

#include "tosk_p2p/crypto/cipher_state.h"
#include "tosk_p2p/crypto/kdf.h"

namespace tosk_p2p::crypto::noise {

class SymmetricState {
 public:
  // h = the name, zero-padded, when it fits in a hash, else its hash; ck = h.
  explicit SymmetricState(std::string_view protocol_name);

  SymmetricState clone() const;

  // h = HASH(h || data).
  void mix_hash(ByteView data);
  // ck, k = HKDF(ck, ikm); the counter restarts at 0.
  void mix_key(const Secret<32>& input_key_material);
  // Appends ENCRYPT(k, n, h, plaintext) to `out` (the plaintext itself
  // before any key) and mixes what it appended into h.
  tosk_protocol::Status encrypt_and_hash(ByteView plaintext, Bytes& out);
  // The inverse; on failure h is unchanged.
  Result<Bytes> decrypt_and_hash(ByteView ciphertext);
  // The two transport ciphers: initiator-to-responder first.
  std::pair<CipherState, CipherState> split() const;

  const Hash& handshake_hash() const { return h_; }

 private:
  SymmetricState() = default;

  Secret<hash_len> ck_;
  Hash h_{};
  CipherState cipher_;
};

}  // namespace tosk_p2p::crypto::noise
