/*
 * Loads or creates the device's X25519 identity, which is stored as a 32-byte seed file; the
 * Ed25519 signing key is derived from that same seed. load_or_create_at reads the file under a
 * size limit and accepts exactly 32 bytes. Other non-empty content is moved aside under a
 * timestamped name before a fresh random seed replaces it. A failed save only logs a warning, so
 * the returned identity may not survive a restart.
 */
#include "tosk_platform/identity.h"

#include <sodium.h>

#include <fmt/format.h>

#include "tosk_config/files.h"
#include "tosk_config/paths.h"
#include "tosk_protocol/crypto/random.h"
#include "tosk_protocol/log.h"
#include "tosk_protocol/time.h"

namespace tosk_platform::identity {

namespace {

namespace crypto = tosk_protocol::crypto;
namespace storage = tosk_config::storage;
using tosk_protocol::Bytes;

constexpr std::size_t seed_len = 32;

}  // namespace

PeerIdentity PeerIdentity::from_seed(crypto::Secret<32> seed) {
  auto secret = crypto::X25519Secret::from_bytes(std::move(seed));
  auto pub = secret.public_key();
  return PeerIdentity{std::move(secret), pub};
}

crypto::Ed25519SigningKey PeerIdentity::signing_key() const {
  // Uses the X25519 secret bytes as the Ed25519 seed, so both key pairs follow from the one stored
  // secret.
  return crypto::Ed25519SigningKey::from_seed(secret.bytes());
}

tosk_protocol::ByteArray<32> PeerIdentity::signing_pubkey_bytes() const {
  return signing_key().public_key().bytes;
}

PeerIdentity ephemeral() { return PeerIdentity::from_seed(crypto::random_secret<seed_len>()); }

tosk_protocol::Result<PeerIdentity> load_or_create(const Env& env) {
  return load_or_create_at(storage::identity_path(env), env);
}

tosk_protocol::Result<PeerIdentity> load_or_create_at(const std::filesystem::path& path, const Env& env) {
  // The seed is 32 bytes; a larger file is not ours. Anything up to the
  // limit is read and, when not a seed, kept aside below.
  constexpr std::uint64_t identity_file_limit = 4096;
  auto read = storage::read_file_checked(path, identity_file_limit);
  // A failed read stops here, without generating or writing a new identity.
  if (!read) return std::unexpected(std::move(read.error()).context("load device identity"));

  if (auto& bytes = *read) {
    // Zeroes the read buffer on every exit from this block, including the early return of the
    // loaded identity.
    struct Wipe {
      Bytes& b;
      ~Wipe() { sodium_memzero(b.data(), b.size()); }
    } wipe{*bytes};
    if (bytes->size() == seed_len) {
      return PeerIdentity::from_seed(crypto::Secret<32>(std::span<const std::uint8_t, 32>(bytes->data(), 32)));
    }
    tosk_protocol::log::warn("identity.dat is corrupt (expected 32 bytes); regenerating",
                             {{"path", path.string()}, {"len", bytes->size()}});
    // An empty file holds nothing; anything else is kept for the user.
    if (!bytes->empty()) {
      // The suffix carries the current time in seconds.
      auto aside = storage::move_aside(path, fmt::format(".corrupt-{}", tosk_protocol::now_secs()));
      if (!aside) return std::unexpected(std::move(aside.error()).context("keep corrupt device identity"));
      tosk_protocol::log::warn("kept the corrupt identity file", {{"path", aside->string()}});
    }
  }

  PeerIdentity fresh = ephemeral();
  const auto seed = fresh.secret.bytes().view();
  // A failed write is logged but not returned, so the caller still gets a working identity for
  // this run.
  if (auto ok = storage::write_file(path, seed, env); !ok) {
    tosk_protocol::log::warn(fmt::format("could not persist identity.dat: {}", ok.error().chain().back()),
                             {{"path", path.string()}});
  }
  return fresh;
}

}  // namespace tosk_platform::identity
