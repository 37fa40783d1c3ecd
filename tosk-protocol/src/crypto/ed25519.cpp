#include "tosk_protocol/crypto/ed25519.h"

#include <sodium.h>

#include "tosk_protocol/crypto/random.h"

namespace tosk_protocol::crypto {

static_assert(crypto_sign_SEEDBYTES == 32 && crypto_sign_SECRETKEYBYTES == 64 &&
              crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_BYTES == 64);

Ed25519SigningKey Ed25519SigningKey::from_seed(const Secret<32>& seed) {
  ensure_sodium();
  Ed25519SigningKey k;
  crypto_sign_seed_keypair(k.public_.bytes.data(), k.expanded_.data(), seed.data());
  return k;
}

Ed25519SigningKey Ed25519SigningKey::generate() { return from_seed(random_secret<32>()); }

Ed25519SigningKey Ed25519SigningKey::clone() const {
  Ed25519SigningKey k;
  k.expanded_ = expanded_.clone();
  k.public_ = public_;
  return k;
}

Sig64 Ed25519SigningKey::sign(ByteView message) const {
  Sig64 sig;
  crypto_sign_detached(sig.bytes.data(), nullptr, message.data(), message.size(),
                       expanded_.data());
  return sig;
}

std::string_view display(VerifyError e) {
  return e == VerifyError::bad_key ? "invalid signing key" : "bad signature";
}

bool is_curve_point(const Ed25519Public& key) {
  ensure_sodium();
  // libsodium has no bare decompression: its point checks also refuse
  // small-order and mixed-order points. Point addition decompresses both
  // operands and fails only when one of them is not on the curve, so adding
  // the base point tells exactly whether `key` decompresses.
  static constexpr ByteArray<32> base_point = {
      0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
      0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
      0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
  ByteArray<32> sum;
  return crypto_core_ed25519_add(sum.data(), key.bytes.data(), base_point.data()) == 0;
}

std::expected<void, VerifyError> verify_strict(const Ed25519Public& key, ByteView message,
                                               const Sig64& sig) {
  if (!is_curve_point(key)) return std::unexpected(VerifyError::bad_key);
  // libsodium's verification refuses S >= L, non-canonical R and A, and
  // small-order R and A.
  if (crypto_sign_verify_detached(sig.bytes.data(), message.data(), message.size(),
                                  key.bytes.data()) != 0) {
    return std::unexpected(VerifyError::bad_signature);
  }
  return {};
}

}  // namespace tosk_protocol::crypto
