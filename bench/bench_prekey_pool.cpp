// The one-time prekey pool at the sizes the daemon allows: loading it at
// start (goal: under 0.2 s at the cap of 50,000 keys), spending one key
// when a message it opened is stored (goal: a small write, the same at any
// pool size), and a sign-in's bundle (goal: the same at any pool size; at
// the cap it also lets the oldest bundle go).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tosk_config/env.h"
#include "tosk_daemon/relay/prekey_vault.h"
#include "tosk_protocol/crypto/ed25519.h"
#include "tosk_protocol/crypto/random.h"
#include "tosk_protocol/crypto/x25519.h"

namespace prekeys = tosk_daemon::prekeys;
namespace crypto = tosk_protocol::crypto;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t now = 1'700'000'000;

// A home folder whose pool holds `keys` unused keys in bundles of 100, all
// published now; removed with the object.
struct PoolHome {
  explicit PoolHome(std::size_t keys) {
    std::string tmpl = (fs::temp_directory_path() / "tosk-bench-pool-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    const std::size_t blocks = (keys + prekeys::one_time_per_bundle - 1) / prekeys::one_time_per_bundle;
    std::vector<std::uint8_t> file = prekeys::pool_file_header();
    file.resize(prekeys::block_offset(static_cast<std::uint32_t>(blocks)));
    for (std::size_t i = 0; i < keys; ++i) {
      const auto slot = static_cast<std::uint32_t>(i / prekeys::one_time_per_bundle);
      const auto index = static_cast<std::uint32_t>(i % prekeys::one_time_per_bundle);
      if (index == 0) prekeys::put_block_header(file.data() + prekeys::block_offset(slot), slot, now, 0);
      tosk_protocol::PeerKey pub;
      pub.bytes = crypto::random_array<32>();
      publics.push_back(pub.bytes);
      prekeys::put_key_record(file.data() + prekeys::key_offset(slot, index), slot, pub,
                              crypto::random_secret<32>(), false);
    }
    std::ofstream(dir / prekeys::one_time_file_name, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  ~PoolHome() { fs::remove_all(dir); }
  std::unique_ptr<prekeys::PrekeyVault> load() const {
    auto v = prekeys::PrekeyVault::load_or_create_at(dir / "signed-prekey.dat", now,
                                                     tosk_config::Env::fixed({{"TOSK_HOME", dir.string()}}));
    return v ? std::move(*v) : nullptr;
  }
  fs::path dir;
  std::vector<tosk_protocol::ByteArray<32>> publics;
};

void BM_LoadPool(benchmark::State& state) {
  PoolHome home(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto v = home.load();
    if (!v || v->one_time_count() != home.publics.size()) state.SkipWithError("pool not loaded");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_LoadPool)->Arg(200)->Arg(5000)->Arg(prekeys::one_time_cap)->Unit(benchmark::kMillisecond);

void BM_SpendOneKey(benchmark::State& state) {
  PoolHome home(static_cast<std::size_t>(state.range(0)));
  auto v = home.load();
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == home.publics.size()) {
      state.SkipWithError("pool spent");
      break;
    }
    tosk_protocol::PeerKey k;
    k.bytes = home.publics[next++];
    if (!v->take_one_time(k)) state.SkipWithError("key not taken");
    v->retire_one_time(k);
  }
}
BENCHMARK(BM_SpendOneKey)->Arg(5000)->Arg(prekeys::one_time_cap)->Iterations(4000)->Unit(benchmark::kMicrosecond);

void BM_SignIn(benchmark::State& state) {
  PoolHome home(static_cast<std::size_t>(state.range(0)));
  auto v = home.load();
  const auto device = crypto::X25519Secret::generate().public_key();
  const auto signer = crypto::Ed25519SigningKey::generate();
  for (auto _ : state) {
    auto b = v->mint_bundle(device, signer, now);
    if (!b || b->one_time.size() != prekeys::one_time_per_bundle) state.SkipWithError("no bundle");
  }
}
BENCHMARK(BM_SignIn)->Arg(200)->Arg(prekeys::one_time_cap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
