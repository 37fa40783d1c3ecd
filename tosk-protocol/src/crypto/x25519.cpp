#include "tosk_protocol/crypto/x25519.h"

#include <sodium.h>

#include "tosk_protocol/crypto/random.h"

namespace tosk_protocol::crypto {

X25519Secret X25519Secret::generate() { return X25519Secret(random_secret<32>()); }

X25519Public X25519Secret::public_key() const {
  ensure_sodium();
  X25519Public pk;
  crypto_scalarmult_base(pk.bytes.data(), bytes_.data());
  return pk;
}

Result<Secret<32>> x25519(const X25519Secret& ours, const X25519Public& theirs) {
  ensure_sodium();
  Secret<32> shared;
  // libsodium itself returns -1 for an all-zero result; check again so the
  // rule does not hang on a library detail.
  if (crypto_scalarmult(shared.data(), ours.bytes().data(), theirs.bytes.data()) != 0 ||
      is_zero(shared.view())) {
    return fail("bad_key", "key agreement gave an all-zero secret (small-order public key)");
  }
  return shared;
}

}  // namespace tosk_protocol::crypto
