// Prekeys for forward secrecy: the bytes a device signs for its signed
// prekey, the X25519 agreement and the message-key derivation of the
// forward-secret layer, and making and checking bundles and grants. Pure
// functions; thread-safe.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/crypto/ed25519.h"
#include "tosk_protocol/crypto/secret.h"
#include "tosk_protocol/crypto/x25519.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/sealed_records.h"

namespace tosk_protocol::prekey {

inline constexpr std::string_view signed_prekey_tag = "tosk-signed-prekey-v1";
inline constexpr std::string_view message_key_context = "tosk-sealed-key-v2";
inline constexpr std::size_t signed_prekey_preimage_len = 85;
// One-time prekeys minted per published bundle.
inline constexpr std::size_t one_time_per_bundle = 100;

// The tag, then the 32 bytes of each key; no lengths, no terminator.
std::array<std::uint8_t, signed_prekey_preimage_len> signed_prekey_preimage(
    const PeerKey& device_key, const PeerKey& signed_prekey);

// X25519 of a secret (clamped) and a public key. Fails with "bad_key" on an
// all-zero result, which only a small-order public key can cause.
Result<crypto::Secret<32>> dh(const crypto::X25519Secret& secret, const PeerKey& public_key);

// BLAKE3 key derivation, context "tosk-sealed-key-v2", over the secrets
// concatenated in argument order (64 bytes, or 96 with the third).
crypto::Secret<32> derive_message_key(const crypto::Secret<32>& first,
                                      const crypto::Secret<32>& second,
                                      const crypto::Secret<32>* third = nullptr);

// Ed25519 signature of the signed-prekey preimage.
Sig64 sign_signed_prekey(const PeerKey& device_key, const PeerKey& signed_prekey,
                         const crypto::Ed25519SigningKey& sign_key);

// A bundle to publish: the device key, the signed prekey with its signature,
// the signing key and the public halves of `one_time`.
PrekeyBundle make_bundle(const PeerKey& device_key, const crypto::X25519Secret& signed_prekey,
                         const crypto::Ed25519SigningKey& sign_key,
                         std::span<const crypto::X25519Secret> one_time);

// Checks a bundle's signature ("bad_signature" or "bad_key").
Status verify_bundle(const PrekeyBundle& bundle);

// Checks a grant before sealing to it: Ed25519 verification of the signature
// over the preimage of the grant's device key and signed prekey with the
// grant's signing key. When `pinned_sign_key` is given (the key first seen
// for that nick), a grant signed by any other key fails with
// "sign_key_mismatch", even if its signature is good.
Status verify_grant(const PrekeyGrant& grant,
                    const std::optional<ByteArray<32>>& pinned_sign_key = std::nullopt);

// `count` fresh one-time prekey secrets.
std::vector<crypto::X25519Secret> mint_one_time(std::size_t count = one_time_per_bundle);

}  // namespace tosk_protocol::prekey
