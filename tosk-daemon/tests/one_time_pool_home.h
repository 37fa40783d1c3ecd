// A home folder for the one-time pool tests: its files, a prekey vault
// loaded from them at a chosen time, and a device to mint bundles for.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "tosk_config/testing/temp_home.h"
#include "tosk_daemon/relay/one_time_legacy.h"
#include "tosk_daemon/relay/prekey_vault.h"
#include "tosk_protocol/crypto/ed25519.h"
#include "tosk_protocol/crypto/x25519.h"
#include "tosk_protocol/testing/temp_dir.h"

namespace tosk_test::one_time_pool {

namespace prekeys = tosk_daemon::prekeys;
using tosk_protocol::Bytes;
using tosk_protocol::ByteView;
using tosk_protocol::PeerKey;

inline constexpr std::uint64_t t0 = 1'700'000'000;

struct PoolHome {
  tosk_config::testing::TempHome home;
  PeerKey device = tosk_protocol::crypto::X25519Secret::generate().public_key();
  tosk_protocol::crypto::Ed25519SigningKey signer = tosk_protocol::crypto::Ed25519SigningKey::generate();

  std::filesystem::path dir() const { return home.tosk_home(); }
  std::filesystem::path pool() const { return dir() / prekeys::one_time_file_name; }
  std::filesystem::path used() const { return dir() / prekeys::used_file_name; }
  Bytes pool_bytes() const { return tosk_protocol::testing::read_file(pool()); }
  void put_pool(const Bytes& bytes) const {
    std::filesystem::create_directories(dir());
    tosk_protocol::testing::write_file(pool(), bytes);
  }

  std::unique_ptr<prekeys::PrekeyVault> load(std::uint64_t at = t0) const {
    auto v = prekeys::PrekeyVault::load_or_create_at(dir() / "signed-prekey.dat", at, home.env());
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message());
    return v ? std::move(*v) : nullptr;
  }
  std::vector<PeerKey> mint(prekeys::PrekeyVault& v, std::uint64_t at = t0) const {
    auto b = v.mint_bundle(device, signer, at);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
    return b ? b->one_time : std::vector<PeerKey>{};
  }
};

// Whether `needle` stands anywhere in `haystack`.
inline bool holds_bytes(ByteView haystack, ByteView needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

}  // namespace tosk_test::one_time_pool
