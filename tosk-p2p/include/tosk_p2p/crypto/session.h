// The transport state after a finished tunnel handshake: one sending and one
// receiving cipher, each with its own nonce counter from 0. A ciphertext
// decrypts only as the next one in the sender's order; a failed decrypt
// changes nothing. Move-only; single owner, not thread-safe.
#pragma once

#include <cstdint>

#include "tosk_p2p/crypto/cipher_state.h"

namespace tosk_p2p::crypto::noise {

// A transport message is a Noise message too: at most 65535 bytes.
inline constexpr std::size_t max_plaintext_len = max_message_len - tag_len;

class Session {
 public:
  Session(CipherState send, CipherState receive)
      : send_(std::move(send)), receive_(std::move(receive)) {}

  // The plaintext plus a 16-byte tag; the sending nonce advances. Fails with
  // the context "noise transport encrypt" above 65519 bytes of plaintext.
  Result<Bytes> encrypt(ByteView plaintext);
  // Fails with the context "noise transport decrypt" for a ciphertext that is
  // not the next one from the peer, altered, shorter than a tag or longer than
  // a Noise message.
  Result<Bytes> decrypt(ByteView ciphertext);
  // The ciphertext the peer sent as its `n`th (from 0), in any order; the
  // receiving counter does not move. Used by the reliable layer, which
  // numbers data exactly as the sending counter does, so that nothing is
  // kept before it has proved its origin.
  Result<Bytes> decrypt_nth(std::uint64_t n, ByteView ciphertext) const;

  std::uint64_t send_nonce() const { return send_.nonce(); }
  std::uint64_t receive_nonce() const { return receive_.nonce(); }

 private:
  CipherState send_;
  CipherState receive_;
};

}  // namespace tosk_p2p::crypto::noise
