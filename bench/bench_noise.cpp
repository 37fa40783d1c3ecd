// Tunnel crypto costs. A full handshake (both messages, both sessions) next
// to ten raw X25519 operations in the same run: the handshake does twelve
// (four DH per side, plus public keys of the statics and ephemerals), so its
// overhead beyond the curve shows as the ratio above 1.2. Transport
// encrypt + decrypt through the session next to the counted-nonce AEAD
// alone, at 1 KiB, 16 KiB and the tunnel's frame cap.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "tosk_p2p/crypto/handshake.h"
#include "tosk_protocol/crypto/chachapoly.h"
#include "tosk_protocol/crypto/random.h"

using namespace tosk_protocol;
using namespace tosk_protocol::crypto;
using namespace tosk_p2p::crypto::noise;

namespace {

void BM_Handshake(benchmark::State& state) {
  const auto i_static = X25519Secret::generate();
  const auto r_static = X25519Secret::generate();
  const auto r_public = r_static.public_key();
  for (auto _ : state) {
    auto initiator = Handshake::initiator_ik(i_static, r_public);
    auto responder = Handshake::responder_ik(r_static);
    auto m1 = initiator->write_message({});
    auto p1 = responder->read_message(*m1);
    auto m2 = responder->write_message({});
    auto p2 = initiator->read_message(*m2);
    auto si = std::move(*initiator).into_session();
    auto sr = std::move(*responder).into_session();
    if (!si || !sr) state.SkipWithError("handshake failed");
    benchmark::DoNotOptimize(si);
    benchmark::DoNotOptimize(sr);
  }
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);

void BM_TenX25519(benchmark::State& state) {
  ensure_sodium();
  const auto a = random_array<32>();
  auto point = X25519Secret::generate().public_key().bytes;
  ByteArray<32> out;
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      if (crypto_scalarmult(out.data(), a.data(), point.data()) != 0) {
        state.SkipWithError("x25519 failed");
      }
      benchmark::DoNotOptimize(out);
    }
  }
}
BENCHMARK(BM_TenX25519)->Unit(benchmark::kMicrosecond);

void BM_SessionRoundTrip(benchmark::State& state) {
  const auto i_static = X25519Secret::generate();
  const auto r_static = X25519Secret::generate();
  auto initiator = *Handshake::initiator_ik(i_static, r_static.public_key());
  auto responder = *Handshake::responder_ik(r_static);
  (void)responder.read_message(*initiator.write_message({}));
  (void)initiator.read_message(*responder.write_message({}));
  auto sender = *std::move(initiator).into_session();
  auto receiver = *std::move(responder).into_session();
  const Bytes plain(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    auto c = sender.encrypt(plain);
    auto p = receiver.decrypt(*c);
    if (!p) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SessionRoundTrip)->Arg(1024)->Arg(16384)->Arg(65473);

void BM_AeadRoundTrip(benchmark::State& state) {
  const auto key = random_secret<32>();
  const Bytes plain(static_cast<std::size_t>(state.range(0)), 0x5a);
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto c = chachapoly_seal(key, n, {}, plain);
    auto p = chachapoly_open(key, n, {}, c);
    ++n;
    if (!p) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AeadRoundTrip)->Arg(1024)->Arg(16384)->Arg(65473);

}  // namespace

BENCHMARK_MAIN();
