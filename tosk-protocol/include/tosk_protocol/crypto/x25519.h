// X25519 key agreement. A public key is a `PeerKey` (the wire type that names
// devices and prekeys); a secret key is its own move-only type that wipes
// itself. Pure functions; thread-safe.
#pragma once

#include "tosk_protocol/crypto/secret.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/ids.h"

namespace tosk_protocol::crypto {

using X25519Public = PeerKey;

class X25519Secret {
 public:
  // A fresh key from the system's random source.
  static X25519Secret generate();
  // Takes the 32 bytes as they are; X25519 clamps them when used.
  static X25519Secret from_bytes(Secret<32> bytes) { return X25519Secret(std::move(bytes)); }

  X25519Public public_key() const;
  const Secret<32>& bytes() const { return bytes_; }
  X25519Secret clone() const { return X25519Secret(bytes_.clone()); }

 private:
  explicit X25519Secret(Secret<32> b) : bytes_(std::move(b)) {}
  Secret<32> bytes_;
};

// The shared secret of `ours` and `theirs`. Fails with "bad_key" when the
// result is all zero: only a small-order public key gives that, and an honest
// peer never sends one.
Result<Secret<32>> x25519(const X25519Secret& ours, const X25519Public& theirs);

}  // namespace tosk_protocol::crypto
