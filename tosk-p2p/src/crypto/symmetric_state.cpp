/*
 * Noise-style symmetric handshake state. h_ is the transcript hash, ck_ the chaining key and
 * cipher_ the current handshake cipher. The constructor seeds h_ and ck_ from the protocol name,
 * mix_key rekeys cipher_ through hkdf2, and encrypt/decrypt_and_hash use h_ as associated data
 * before folding the ciphertext into it. Both peers must make the same calls in the same order, or
 * their h_ values diverge and decryption fails.
 */
#include "tosk_p2p/crypto/symmetric_state.h"

#include <algorithm>

namespace tosk_p2p::crypto::noise {

SymmetricState::SymmetricState(std::string_view protocol_name) {
  const ByteView name = tosk_protocol::as_bytes(protocol_name);
  // A name that fits is copied as is. A longer name is replaced by its hash.
  if (name.size() <= hash_len) {
    std::copy(name.begin(), name.end(), h_.begin());
  } else {
    h_ = blake2s(name);
  }
  // The chaining key starts equal to the initial transcript hash.
  ck_ = Secret<hash_len>(std::span<const std::uint8_t, hash_len>(h_));
}

SymmetricState SymmetricState::clone() const {
  SymmetricState s;
  s.ck_ = ck_.clone();
  s.h_ = h_;
  s.cipher_ = cipher_.clone();
  return s;
}

void SymmetricState::mix_hash(ByteView data) { h_ = blake2s(h_, data); }

void SymmetricState::mix_key(const Secret<32>& input_key_material) {
  auto [ck, k] = hkdf2(ck_, input_key_material.view());
  ck_ = std::move(ck);
  cipher_ = CipherState(std::move(k));
}

tosk_protocol::Status SymmetricState::encrypt_and_hash(ByteView plaintext, Bytes& out) {
  const std::size_t at = out.size();
  if (auto r = cipher_.encrypt_with_ad(h_, plaintext, out); !r) return r;
  // Only the bytes this call appended are hashed, because `out` may already hold earlier parts of
  // the message.
  mix_hash(ByteView(out).subspan(at));
  return {};
}

Result<Bytes> SymmetricState::decrypt_and_hash(ByteView ciphertext) {
  auto plain = cipher_.decrypt_with_ad(h_, ciphertext);
  // The transcript changes only on success, so a failed decrypt leaves h_ as it was.
  if (plain) mix_hash(ciphertext);
  return plain;
}

std::pair<CipherState, CipherState> SymmetricState::split() const {
  // Split uses empty key material. k1 and k2 come out in a fixed order, so the two peers take
  // opposite roles for send and receive.
  auto [k1, k2] = hkdf2(ck_, {});
  return {CipherState(std::move(k1)), CipherState(std::move(k2))};
}

}  // namespace tosk_p2p::crypto::noise
