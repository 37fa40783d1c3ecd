// Sealed direct messages at 1 KiB: one device's sealing step (the grant
// check, the forward-secret layer when granted, the box) plus the opener's
// checks and unwrapping, next to libsodium's plain public-key box and open
// in the same run. Version 1 is the box with the addressing around it
// (goal: at most 1.5x); version 2 with a one-time key adds about six X25519
// and an Ed25519 verification (goal: at most 7x).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "tosk_daemon/relay/prekey_vault.h"
#include "tosk_daemon/relay/relay_seal.h"
#include "tosk_platform/identity.h"
#include "tosk_protocol/crypto/random.h"
#include "tosk_protocol/prekey.h"

using namespace tosk_protocol;
namespace seal = tosk_daemon::relay_seal;

namespace {

constexpr std::size_t payload_len = 1024;

void BM_SodiumBox(benchmark::State& state) {
  crypto::ensure_sodium();
  unsigned char apk[crypto_box_PUBLICKEYBYTES], ask[crypto_box_SECRETKEYBYTES];
  unsigned char bpk[crypto_box_PUBLICKEYBYTES], bsk[crypto_box_SECRETKEYBYTES];
  crypto_box_keypair(apk, ask);
  crypto_box_keypair(bpk, bsk);
  const auto msg = crypto::random_array<payload_len>();
  std::vector<unsigned char> boxed(payload_len + crypto_box_MACBYTES), opened(payload_len);
  unsigned char nonce[crypto_box_NONCEBYTES];
  for (auto _ : state) {
    randombytes_buf(nonce, sizeof nonce);
    if (crypto_box_easy(boxed.data(), msg.data(), msg.size(), nonce, bpk, ask) != 0 ||
        crypto_box_open_easy(opened.data(), boxed.data(), boxed.size(), nonce, apk, bsk) != 0) {
      state.SkipWithError("box failed");
    }
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_SodiumBox)->Unit(benchmark::kMicrosecond);

struct Pair {
  tosk_platform::identity::PeerIdentity alice = tosk_platform::identity::ephemeral();
  tosk_platform::identity::PeerIdentity bob = tosk_platform::identity::ephemeral();
  std::unique_ptr<tosk_daemon::prekeys::PrekeyVault> vault = tosk_daemon::prekeys::PrekeyVault::in_memory();
  Bytes payload = [] {
    const auto a = crypto::random_array<payload_len>();
    return Bytes(a.begin(), a.end());
  }();
  seal::Recipient me() const { return {"bob", bob.public_key}; }
};

// One device's step of the fan-out: check the grant, seal, box.
std::optional<SealedDm> seal_for(const Pair& p, const std::optional<PrekeyGrant>& grant) {
  sealed::Header head{"alice", "bob", p.bob.public_key, SealedChannel::Dm, 1};
  SealedInner inner;
  if (grant) {
    if (!prekey::verify_grant(*grant)) return std::nullopt;
    auto fs = sealed::forward_secret(std::move(head), p.payload, p.alice.secret, *grant);
    if (!fs) return std::nullopt;
    inner = std::move(*fs);
  } else {
    inner = sealed::plain(std::move(head), p.payload);
  }
  return seal::seal_envelope(p.alice.secret, p.bob.public_key, inner);
}

void run_sealed(benchmark::State& state, bool v2) {
  Pair p;
  std::optional<PrekeyGrant> grant;
  if (v2) {
    auto b = *p.vault->mint_bundle(p.bob.public_key, p.bob.signing_key());
    grant = PrekeyGrant{b.device_key, b.signed_prekey, b.signed_prekey_sig, b.sign_key, b.one_time.front()};
  }
  for (auto _ : state) {
    auto env = seal_for(p, grant);
    if (!env) {
      state.SkipWithError("seal failed");
      break;
    }
    auto opened = seal::open_checked(p.bob.secret, *p.vault, p.me(), "alice", SealedChannel::Dm, *env);
    if (!opened) {
      state.SkipWithError("open failed");
      break;
    }
    // The same one-time key serves the next round.
    if (opened->one_time_taken) p.vault->give_back_one_time(*opened->one_time_taken);
    benchmark::DoNotOptimize(opened);
  }
}

void BM_SealOpenV1(benchmark::State& state) { run_sealed(state, false); }
BENCHMARK(BM_SealOpenV1)->Unit(benchmark::kMicrosecond);

void BM_SealOpenV2OneTime(benchmark::State& state) { run_sealed(state, true); }
BENCHMARK(BM_SealOpenV2OneTime)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
