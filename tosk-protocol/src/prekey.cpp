/*
 * Builds and checks signed prekey bundles. The signed preimage is a tag, then the device key, then
 * the signed prekey's public key, signed with Ed25519. Verification checks the signature strictly
 * and, for grants, first compares the signing key with a pinned one. Message keys come from BLAKE3
 * key derivation over two or three concatenated Diffie-Hellman outputs. `mint_one_time` makes
 * fresh secrets, whose public halves go into bundles.
 */
#include "tosk_protocol/prekey.h"

#include <algorithm>

#include "tosk_protocol/crypto/blake3.h"

namespace tosk_protocol::prekey {

// Guarantees the preimage array is exactly the tag plus two 32-byte keys, so the copies below fill
// it with nothing left over.
static_assert(signed_prekey_tag.size() + 32 + 32 == signed_prekey_preimage_len);

std::array<std::uint8_t, signed_prekey_preimage_len> signed_prekey_preimage(
    const PeerKey& device_key, const PeerKey& signed_prekey) {
  std::array<std::uint8_t, signed_prekey_preimage_len> out;
  auto it = std::copy(signed_prekey_tag.begin(), signed_prekey_tag.end(), out.begin());
  it = std::copy(device_key.bytes.begin(), device_key.bytes.end(), it);
  std::copy(signed_prekey.bytes.begin(), signed_prekey.bytes.end(), it);
  return out;
}

Result<crypto::Secret<32>> dh(const crypto::X25519Secret& secret, const PeerKey& public_key) {
  return crypto::x25519(secret, public_key);
}

// The material is first‖second (64 bytes), or first‖second‖third (96 bytes) when a third secret is
// given. Swapping the inputs gives a different key, so both sides must pass them in the same
// order.
crypto::Secret<32> derive_message_key(const crypto::Secret<32>& first,
                                      const crypto::Secret<32>& second,
                                      const crypto::Secret<32>* third) {
  crypto::Secret<96> material;
  auto* p = std::copy(first.view().begin(), first.view().end(), material.data());
  p = std::copy(second.view().begin(), second.view().end(), p);
  std::size_t len = 64;
  if (third) {
    std::copy(third->view().begin(), third->view().end(), p);
    len = 96;
  }
  crypto::Secret<32> key;
  crypto::blake3_derive_key(message_key_context, material.view().first(len), key.mut_view());
  return key;
}

Sig64 sign_signed_prekey(const PeerKey& device_key, const PeerKey& signed_prekey,
                         const crypto::Ed25519SigningKey& sign_key) {
  return sign_key.sign(signed_prekey_preimage(device_key, signed_prekey));
}

// Only public halves leave here. The one-time publics keep the order of the given secrets, so the
// caller can match each published key to its secret.
PrekeyBundle make_bundle(const PeerKey& device_key, const crypto::X25519Secret& signed_prekey,
                         const crypto::Ed25519SigningKey& sign_key,
                         std::span<const crypto::X25519Secret> one_time) {
  PrekeyBundle b;
  b.device_key = device_key;
  b.signed_prekey = signed_prekey.public_key();
  b.signed_prekey_sig = sign_signed_prekey(device_key, b.signed_prekey, sign_key);
  b.sign_key = sign_key.public_key().bytes;
  b.one_time.reserve(one_time.size());
  for (const auto& k : one_time) b.one_time.push_back(k.public_key());
  return b;
}

namespace {

// A malformed signing key is reported as bad_key, and every other failure as bad_signature.
Status verify_signed_prekey(const PeerKey& device_key, const PeerKey& signed_prekey,
                            const ByteArray<32>& sign_key, const Sig64& sig) {
  auto ok = crypto::verify_strict(crypto::Ed25519Public{sign_key},
                                  signed_prekey_preimage(device_key, signed_prekey), sig);
  if (!ok) {
    return fail(ok.error() == crypto::VerifyError::bad_key ? "bad_key" : "bad_signature",
                std::string(crypto::display(ok.error())));
  }
  return {};
}

}  // namespace

Status verify_bundle(const PrekeyBundle& bundle) {
  auto ok = verify_signed_prekey(bundle.device_key, bundle.signed_prekey, bundle.sign_key,
                                 bundle.signed_prekey_sig);
  if (!ok) return std::unexpected(std::move(ok.error()).context("check prekey bundle"));
  return {};
}

// The pin is checked before the signature, so a different key fails even with a valid signature.
// With no pin, any key whose signature checks out passes.
Status verify_grant(const PrekeyGrant& grant, const std::optional<ByteArray<32>>& pinned_sign_key) {
  if (pinned_sign_key && *pinned_sign_key != grant.sign_key) {
    return std::unexpected(
        Error("sign_key_mismatch", "grant signed by a key other than the one first seen")
            .context("check prekey grant"));
  }
  auto ok = verify_signed_prekey(grant.device_key, grant.signed_prekey, grant.sign_key,
                                 grant.signed_prekey_sig);
  if (!ok) return std::unexpected(std::move(ok.error()).context("check prekey grant"));
  return {};
}

std::vector<crypto::X25519Secret> mint_one_time(std::size_t count) {
  std::vector<crypto::X25519Secret> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(crypto::X25519Secret::generate());
  return out;
}

}  // namespace tosk_protocol::prekey
