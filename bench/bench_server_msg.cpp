// Decoding a relay message that carries a large sealed direct message: the
// relay link's hot path for file-sized and long chat payloads.
#include <benchmark/benchmark.h>

#include "tosk_protocol/signaling/server.h"

using namespace tosk_protocol;
using namespace tosk_protocol::signaling;

namespace {

Bytes relay_dm(std::size_t ciphertext_len) {
  server::RelayDmRecv dm;
  dm.from = *Nick::try_new("alice");
  dm.sealed.sender_key.bytes.fill(0x11);
  dm.sealed.nonce.fill(0x22);
  dm.sealed.ciphertext.resize(ciphertext_len);
  for (std::size_t i = 0; i < ciphertext_len; ++i) {
    dm.sealed.ciphertext[i] = static_cast<std::uint8_t>(i * 131 + 7);
  }
  dm.ts = 1700000000;
  return encode(ServerMsg(dm));
}

void BM_DecodeRelayDm(benchmark::State& state) {
  const Bytes bytes = relay_dm(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto msg = decode_server_msg(bytes);
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeRelayDm)->Arg(1 << 10)->Arg(64 << 10)->Arg(1000 << 10);

}  // namespace

BENCHMARK_MAIN();
