// The one-time prekey pool on disk at the size the daemon allows
// (`one_time_cap` keys): loading it at start (goal: well under 0.2 s, so a
// full pool does not delay "ready"), and retiring one used key (goal: a
// small append and flush, not a rewrite of the pool).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tosk_config/env.h"
#include "tosk_config/files.h"
#include "tosk_daemon/relay/prekey_vault.h"
#include "tosk_protocol/crypto/x25519.h"

namespace prekeys = tosk_daemon::prekeys;

namespace {

constexpr std::uint64_t now = 1'700'000'000;

std::filesystem::path fresh_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tosk-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// A home whose pool file holds `count` keys; their public keys.
std::vector<tosk_protocol::PeerKey> fill_pool(const std::filesystem::path& home, std::size_t count) {
  std::vector<tosk_protocol::crypto::X25519Secret> secrets;
  std::vector<prekeys::OneTimeEntryView> entries;
  std::vector<tosk_protocol::PeerKey> keys;
  secrets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    secrets.push_back(tosk_protocol::crypto::X25519Secret::generate());
    keys.push_back(secrets.back().public_key());
    entries.push_back(prekeys::OneTimeEntryView{i, now, &secrets.back().bytes(), keys.back()});
  }
  const auto bytes = prekeys::encode_one_time_file(entries);
  (void)tosk_config::storage::write_file(home / std::string(prekeys::one_time_file_name), bytes,
                                         tosk_config::Env::fixed({{"TOSK_HOME", home.string()}}));
  return keys;
}

void BM_LoadFullPool(benchmark::State& state) {
  const auto home = fresh_dir();
  const auto env = tosk_config::Env::fixed({{"TOSK_HOME", home.string()}});
  (void)fill_pool(home, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto vault = prekeys::PrekeyVault::load_or_create_at(home / "signed-prekey.dat", now, env);
    if (!vault || (*vault)->one_time_count() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("the pool did not load");
    }
  }
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_LoadFullPool)->Arg(200)->Arg(prekeys::one_time_cap)->Unit(benchmark::kMillisecond);

void BM_RetireFromFullPool(benchmark::State& state) {
  const auto home = fresh_dir();
  const auto env = tosk_config::Env::fixed({{"TOSK_HOME", home.string()}});
  const auto keys = fill_pool(home, prekeys::one_time_cap);
  auto vault = prekeys::PrekeyVault::load_or_create_at(home / "signed-prekey.dat", now, env);
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == keys.size() || !(*vault)->take_one_time(keys[next])) {
      state.SkipWithError("no key to take");
      break;
    }
    (void)(*vault)->retire_one_time(keys[next++], now);
  }
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_RetireFromFullPool)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
