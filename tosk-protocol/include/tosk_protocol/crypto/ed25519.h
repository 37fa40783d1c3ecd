// Ed25519 signatures: signing keys made from a 32-byte seed, and strict
// verification that refuses weak keys and non-canonical signatures. Public
// and signing keys are distinct types; signatures are `Sig64`. Pure
// functions; thread-safe.
#pragma once

#include <compare>
#include <expected>
#include <string_view>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/crypto/secret.h"
#include "tosk_protocol/ids.h"

namespace tosk_protocol::crypto {

struct Ed25519Public {
  ByteArray<32> bytes{};
  friend auto operator<=>(const Ed25519Public&, const Ed25519Public&) = default;
  friend bool operator==(const Ed25519Public&, const Ed25519Public&) = default;
};

class Ed25519SigningKey {
 public:
  // The same seed always gives the same key.
  static Ed25519SigningKey from_seed(const Secret<32>& seed);
  static Ed25519SigningKey generate();

  const Ed25519Public& public_key() const { return public_; }
  Sig64 sign(ByteView message) const;
  Ed25519SigningKey clone() const;

 private:
  Ed25519SigningKey() = default;
  Secret<64> expanded_;  // libsodium's form: seed followed by the public key
  Ed25519Public public_;
};

enum class VerifyError {
  bad_key,        // the key bytes are not a point of the curve
  bad_signature,  // anything else, including small-order keys
};
// "invalid signing key", "bad signature".
std::string_view display(VerifyError e);

// True when the 32 bytes decompress to a point of the curve (any point:
// small-order and mixed-order points count, so the signature check can tell
// a weak key apart from garbage).
bool is_curve_point(const Ed25519Public& key);

// `bad_key` when the key is not a curve point; otherwise `bad_signature`
// unless strict verification passes (canonical S below the group order,
// canonical R, no small-order key or R).
std::expected<void, VerifyError> verify_strict(const Ed25519Public& key, ByteView message,
                                               const Sig64& sig);

}  // namespace tosk_protocol::crypto
