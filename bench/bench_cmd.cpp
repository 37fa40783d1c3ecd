// Reading local commands: the binary decode every request pays, and the JSON
// read the cockpit's bridge pays, including skipping an unknown member.
#include <benchmark/benchmark.h>

#include "tosk_protocol/cmd.h"

using namespace tosk_protocol;

static void BM_DecodeRecvBinary(benchmark::State& state) {
  // Encoded once outside the loop, so each iteration times only the binary decode of the same
  // bytes, and throughput counts the encoded size rather than the struct's size.
  const cmd::Cmd c = cmd::Recv{5, "tosk-mcp", cmd::RecvFilter::for_me, "@bob", 50, 30000, true};
  const Bytes b = encode(c);
  for (auto _ : state) {
    auto back = decode<cmd::Cmd>(b);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_DecodeRecvBinary);

static void BM_ReadRecvJson(benchmark::State& state) {
  // The "ui" member, with its nested object and array, is the unknown member the parse must skip,
  // so each pass also walks past a value of mixed depth.
  const std::string text =
      R"({"recv":{"cursor":5,"consumer":"tosk-mcp","filter":"ForMe","convo":"@bob","max":50,"wait_ms":30000,"ack":true,)"
      R"("ui":{"panel":"inbox","history":[1,2,3,{"x":"y"}]}}})";
  for (auto _ : state) {
    auto c = cmd::Cmd::from_json(text);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRecvJson);

static void BM_ReadSendJsonLongText(benchmark::State& state) {
  // 8192 'x' characters make scanning the string value dominate; throughput counts the whole JSON
  // text, wrapper included.
  const std::string text = R"({"send":{"text":")" + std::string(8192, 'x') + R"(","target":{"peer":"bob"}}})";
  for (auto _ : state) {
    auto c = cmd::Cmd::from_json(text);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadSendJsonLongText);

BENCHMARK_MAIN();
