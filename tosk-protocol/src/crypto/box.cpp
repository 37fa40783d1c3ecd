/*
 * Public-key boxes built on X25519 agreement with XChaCha20-Poly1305, and symmetric
 * XChaCha20-Poly1305 with associated data, all through libsodium. box_seal and box_open first
 * derive the shared key with box_key, which turns a failed agreement into a bad_key error, and
 * then call the precomputed-key box functions. Every ciphertext is exactly tag_len bytes longer
 * than its plaintext. Opening failures come back as the same decrypt_failed error.
 */
#include "tosk_protocol/crypto/box.h"

#include <sodium.h>

#include "tosk_protocol/crypto/random.h"

namespace tosk_protocol::crypto {

// Ties the header's nonce_len and tag_len to libsodium's sizes, so a mismatch stops the build
// instead of corrupting buffers.
static_assert(crypto_box_curve25519xchacha20poly1305_NONCEBYTES == nonce_len &&
              crypto_box_curve25519xchacha20poly1305_MACBYTES == tag_len &&
              crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == nonce_len &&
              crypto_aead_xchacha20poly1305_ietf_ABYTES == tag_len &&
              crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);

namespace {

// The box's key: X25519 then HChaCha20, as crypto_box_..._beforenm does;
// computed here so the all-zero rule is ours and the key gets wiped.
Result<Secret<32>> box_key(const X25519Public& theirs, const X25519Secret& ours) {
  // Runs before the libsodium calls in this helper.
  ensure_sodium();
  Secret<32> k;
  // A nonzero return is the only failure checked; the key is used only after it succeeds.
  if (crypto_box_curve25519xchacha20poly1305_beforenm(k.data(), theirs.bytes.data(),
                                                      ours.bytes().data()) != 0) {
    return fail("bad_key", "key agreement gave an all-zero secret (small-order public key)");
  }
  return k;
}

// Short ciphertexts and failed tags give the same error, so callers see one failure for both.
std::unexpected<Error> decrypt_failed() {
  return fail("decrypt_failed", "ciphertext did not authenticate");
}

}  // namespace

Result<Bytes> box_seal(ByteView plaintext, const Nonce24& nonce, const X25519Public& recipient,
                       const X25519Secret& sender) {
  auto k = box_key(recipient, sender);
  if (!k) return std::unexpected(std::move(k.error()));
  Bytes out(plaintext.size() + tag_len);
  crypto_box_curve25519xchacha20poly1305_easy_afternm(out.data(), plaintext.data(),
                                                      plaintext.size(), nonce.data(), k->data());
  return out;
}

Result<Bytes> box_open(ByteView ciphertext, const Nonce24& nonce, const X25519Public& sender,
                       const X25519Secret& recipient) {
  // This check must come before the size subtraction below, which would wrap around for inputs
  // shorter than the tag.
  if (ciphertext.size() < tag_len) return decrypt_failed();
  auto k = box_key(sender, recipient);
  if (!k) return std::unexpected(std::move(k.error()));
  Bytes out(ciphertext.size() - tag_len);
  if (crypto_box_curve25519xchacha20poly1305_open_easy_afternm(
          out.data(), ciphertext.data(), ciphertext.size(), nonce.data(), k->data()) != 0) {
    return decrypt_failed();
  }
  return out;
}

// Has no failure path: the output is sized plaintext plus tag, and then trimmed to the length
// libsodium reports.
Bytes aead_seal(ByteView plaintext, const Nonce24& nonce, const Secret<32>& key, ByteView ad) {
  ensure_sodium();
  Bytes out(plaintext.size() + tag_len);
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &n, plaintext.data(), plaintext.size(),
                                             ad.data(), ad.size(), nullptr, nonce.data(),
                                             key.data());
  out.resize(n);
  return out;
}

Result<Bytes> aead_open(ByteView ciphertext, const Nonce24& nonce, const Secret<32>& key,
                        ByteView ad) {
  ensure_sodium();
  // This check keeps the unsigned subtraction below from wrapping.
  if (ciphertext.size() < tag_len) return decrypt_failed();
  Bytes out(ciphertext.size() - tag_len);
  unsigned long long n = 0;
  // The nullptr is the unused secret-nonce argument.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, ciphertext.data(),
                                                 ciphertext.size(), ad.data(), ad.size(),
                                                 nonce.data(), key.data()) != 0) {
    return decrypt_failed();
  }
  out.resize(n);
  return out;
}

}  // namespace tosk_protocol::crypto
