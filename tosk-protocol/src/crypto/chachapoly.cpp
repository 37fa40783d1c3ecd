/*
 * Seals and opens with IETF ChaCha20-Poly1305, building the 12-byte nonce from a 64-bit counter
 * instead of taking a nonce from the caller, so under one key each counter value gives one nonce.
 * Sealed output is plaintext plus chachapoly_tag_len bytes, and chachapoly_seal wraps the
 * into-buffer form. Opening rejects too-short input first and then any tag that fails.
 */
#include "tosk_protocol/crypto/chachapoly.h"

#include <sodium.h>

#include <cassert>

#include "tosk_protocol/crypto/random.h"

namespace tosk_protocol::crypto {

// Stops the build if libsodium's nonce, tag or key sizes differ from what this file assumes.
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == 12 &&
              crypto_aead_chacha20poly1305_ietf_ABYTES == chachapoly_tag_len &&
              crypto_aead_chacha20poly1305_ietf_KEYBYTES == 32);

namespace {

// Bytes 0 to 3 stay zero and the counter fills bytes 4 to 11 little-endian: counter 0x0102 gives
// n[4] = 0x02, n[5] = 0x01, and zeros elsewhere.
ByteArray<12> counted_nonce(std::uint64_t counter) {
  ByteArray<12> n{};
  for (std::size_t i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

}  // namespace

// out must be exactly plaintext.size() + chachapoly_tag_len; the assert checks this only in debug
// builds.
void chachapoly_seal_into(std::span<std::uint8_t> out, const Secret<32>& key,
                          std::uint64_t counter, ByteView ad, ByteView plaintext) {
  assert(out.size() == plaintext.size() + chachapoly_tag_len);
  ensure_sodium();
  const auto nonce = counted_nonce(counter);
  // The length output is nullptr because out's size is already fixed by the caller.
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), nullptr, plaintext.data(),
                                            plaintext.size(), ad.data(), ad.size(), nullptr,
                                            nonce.data(), key.data());
}

Bytes chachapoly_seal(const Secret<32>& key, std::uint64_t counter, ByteView ad,
                      ByteView plaintext) {
  Bytes out(plaintext.size() + chachapoly_tag_len);
  chachapoly_seal_into(out, key, counter, ad, plaintext);
  return out;
}

Result<Bytes> chachapoly_open(const Secret<32>& key, std::uint64_t counter, ByteView ad,
                              ByteView ciphertext) {
  // Checked before the subtraction below so it cannot wrap.
  if (ciphertext.size() < chachapoly_tag_len) {
    return fail("decrypt_failed", "ciphertext shorter than its tag");
  }
  ensure_sodium();
  const auto nonce = counted_nonce(counter);
  Bytes out(ciphertext.size() - chachapoly_tag_len);
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, ciphertext.data(),
                                                ciphertext.size(), ad.data(), ad.size(),
                                                nonce.data(), key.data()) != 0) {
    return fail("decrypt_failed", "ciphertext did not authenticate");
  }
  return out;
}

}  // namespace tosk_protocol::crypto
