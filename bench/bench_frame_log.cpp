// Frame log throughput: appending small records, and reopening a large log
// (an inbox partition of 50000 records is where the daemon starts warning).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tosk_mesh/framed/frame_log.h"

using namespace tosk_mesh::framed;

namespace {

std::filesystem::path fresh_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tosk-bench-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in tmpl's own buffer; on failure an empty path is returned.
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

void BM_AppendRecord(benchmark::State& state) {
  const auto dir = fresh_dir();
  // The log starts empty in a fresh folder, so the per-record callback has nothing to accept here.
  auto opened = FrameLog::open_raw(dir, "log.dat", inbox_log, [](auto) { return true; });
  const tosk_protocol::Bytes record(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    if (!opened->log.append_bytes(record)) state.SkipWithError("append failed");
  }
  // Bytes are iterations times the record size, 300 or 65536.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AppendRecord)->Arg(300)->Arg(64 * 1024);

void BM_OpenLog(benchmark::State& state) {
  const auto dir = fresh_dir();
  {
    auto opened = FrameLog::open_raw(dir, "log.dat", inbox_log, [](auto) { return true; });
    const tosk_protocol::Bytes record(300, 0x5a);
    for (std::int64_t i = 0; i < state.range(0); ++i) (void)opened->log.append_bytes(record);
  }
  for (auto _ : state) {
    std::size_t n = 0;
    // n counts callback calls, one per record passed to it on open; DoNotOptimize keeps that count
    // from being dropped.
    auto opened = FrameLog::open_raw(dir, "log.dat", inbox_log, [&](auto) { return ++n, true; });
    benchmark::DoNotOptimize(n);
  }
  // Items are records read: iterations times the 50000 written.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OpenLog)->Arg(50000);

}  // namespace

BENCHMARK_MAIN();
