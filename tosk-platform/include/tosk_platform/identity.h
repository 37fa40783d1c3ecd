// The device identity: one 32-byte secret seed in identity.dat in the home
// folder. As an X25519 secret its public key is the device's `PeerKey`; as an
// Ed25519 seed it gives the device's signing key (derived on demand, never
// stored).
//
// Losing the seed silently would cut the device off from every contact who
// verified its key, so only a missing file leads to a new seed: a file that
// cannot be read stops with an error naming it, and a file of the wrong
// length is moved aside before a new seed takes its place.
//
// A `PeerIdentity` is move-only and read-only once made; share it by
// reference or smart pointer.
#pragma once

#include <filesystem>

#include "tosk_config/env.h"
#include "tosk_protocol/crypto/ed25519.h"
#include "tosk_protocol/crypto/x25519.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/ids.h"

namespace tosk_platform::identity {

using tosk_config::Env;

struct PeerIdentity {
  tosk_protocol::crypto::X25519Secret secret;  // the seed; wiped when dropped
  tosk_protocol::PeerKey public_key;           // X25519 public key of `secret`

  // A fresh copy of the signing key whose Ed25519 seed is `secret`.
  tosk_protocol::crypto::Ed25519SigningKey signing_key() const;
  // Its 32-byte public key. Not equal to `public_key`: same seed, other curve.
  tosk_protocol::ByteArray<32> signing_pubkey_bytes() const;

  static PeerIdentity from_seed(tosk_protocol::crypto::Secret<32> seed);
};

// A new identity from the secure random source; nothing is stored.
PeerIdentity ephemeral();

// identity.dat of the home folder (see `load_or_create_at`).
tosk_protocol::Result<PeerIdentity> load_or_create(const Env& env = Env::process());

// A 32-byte file is the seed. A missing file gets a new seed. A file of any
// other length logs "identity.dat is corrupt (expected 32 bytes); regenerating",
// is renamed to "<path>.corrupt-<unix secs>" (unless empty), and a new seed
// is written. A failure to write the new seed is logged ("could not persist
// identity.dat: {}") and the unsaved identity is returned. Errors: the file
// exists but cannot be read, or a corrupt file cannot be moved aside.
tosk_protocol::Result<PeerIdentity> load_or_create_at(const std::filesystem::path& path,
                                                      const Env& env = Env::process());

}  // namespace tosk_platform::identity
