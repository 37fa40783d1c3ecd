/*
 * Holds one direction of a Noise transport key: ChaCha20-Poly1305 under a 64-bit nonce counter,
 * with text passed through unchanged until a key is set.
 */
#include "tosk_p2p/crypto/cipher_state.h"

#include <limits>

#include "tosk_protocol/crypto/chachapoly.h"

namespace tosk_p2p::crypto::noise {

namespace tc = tosk_protocol::crypto;
using tosk_protocol::fail;

static_assert(tc::chachapoly_tag_len == tag_len);

namespace {
// The top nonce value is never used; once the counter reaches it, every further operation is
// refused.
constexpr std::uint64_t reserved_nonce = std::numeric_limits<std::uint64_t>::max();
}

CipherState CipherState::clone() const {
  CipherState c;
  c.key_ = key_.clone();
  c.has_key_ = has_key_;
  c.nonce_ = nonce_;
  return c;
}

tosk_protocol::Status CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext, Bytes& out) {
  if (!has_key_) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    return {};
  }
  if (nonce_ == reserved_nonce) return fail("invalid", "nonce counter exhausted");
  const std::size_t at = out.size();
  // Appends after whatever out already holds: 10 plaintext bytes grow out by 26, counting the
  // 16-byte tag.
  out.resize(at + plaintext.size() + tag_len);
  tc::chachapoly_seal_into(std::span(out).subspan(at), key_, nonce_, ad, plaintext);
  ++nonce_;
  return {};
}

Result<Bytes> CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext) {
  if (!has_key_) return Bytes(ciphertext.begin(), ciphertext.end());
  if (nonce_ == reserved_nonce) return fail("invalid", "nonce counter exhausted");
  auto plain = tc::chachapoly_open(key_, nonce_, ad, ciphertext);
  // The counter moves only on success, so a rejected message leaves the next expected nonce
  // unchanged.
  if (plain) ++nonce_;
  return plain;
}

Result<Bytes> CipherState::decrypt_at(std::uint64_t nonce, ByteView ad, ByteView ciphertext) const {
  if (!has_key_) return Bytes(ciphertext.begin(), ciphertext.end());
  if (nonce == reserved_nonce) return fail("invalid", "nonce counter exhausted");
  // Takes the nonce explicitly and changes no state, so messages can be opened in any order.
  return tc::chachapoly_open(key_, nonce, ad, ciphertext);
}

}  // namespace tosk_p2p::crypto::noise
