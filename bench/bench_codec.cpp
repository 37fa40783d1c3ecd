// Encoding and decoding throughput of the compact binary form.
#include <benchmark/benchmark.h>

#include "tosk_protocol/convo.h"
#include "tosk_protocol/ids.h"

using namespace tosk_protocol;

static void BM_EncodeDecodeNickList(benchmark::State& state) {
  std::vector<Nick> nicks;
  // 256 distinct nicks, user_0 through user_255; each iteration encodes the whole vector and
  // decodes it back, so both directions are timed together.
  for (int i = 0; i < 256; ++i) nicks.push_back(*Nick::try_new("user_" + std::to_string(i)));
  for (auto _ : state) {
    auto b = encode(nicks);
    auto back = decode<std::vector<Nick>>(b);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_EncodeDecodeNickList);

BENCHMARK_MAIN();
