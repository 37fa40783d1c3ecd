// BLAKE3 throughput on 64 MiB, per backend, next to the b3sum program
// hashing the same bytes on one thread in the same run. Both are timed by
// CPU time; b3sum's includes its process start and reading the file from the
// page cache.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "tosk_protocol/crypto/blake3.h"
#include "tosk_protocol/hex.h"

using namespace tosk_protocol;
using namespace tosk_protocol::crypto;

namespace {

constexpr std::size_t data_len = 64u << 20;

const Bytes& data() {
  static const Bytes d = [] {
    Bytes b(data_len);
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= b.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(b.data() + i, &v, 8);
    }
    return b;
  }();
  return d;
}

// The data written once to a private temporary folder for b3sum; the folder
// goes when the program ends (64 MiB each run otherwise piles up in /tmp).
struct InputFile {
  InputFile() {
    char dir_name[] = "/tmp/tosk-bench-blake3-XXXXXX";
    if (!::mkdtemp(dir_name)) return;
    dir = dir_name;
    path = dir + "/input";
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data().data()), static_cast<std::streamsize>(data_len));
    if (!f) path.clear();
  }
  ~InputFile() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  std::string dir, path;
};

const std::string& data_file() {
  static const InputFile file;
  return file.path;
}

std::string b3sum() {
  return ::access("/usr/bin/b3sum", X_OK) == 0 ? "/usr/bin/b3sum" : std::string();
}

std::string run_b3sum() {
  const std::string cmd = b3sum() + " --num-threads 1 --no-names '" + data_file() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  char buf[128] = {};
  std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

double children_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_Blake3_64MiB(benchmark::State& state, Blake3Backend backend) {
  const auto backends = blake3_backends();
  if (std::find(backends.begin(), backends.end(), backend) == backends.end()) {
    state.SkipWithError("CPU lacks this backend");
    return;
  }
  const Bytes& d = data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(Blake3().use_backend(backend).update(d).finalize());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data_len));
}
BENCHMARK_CAPTURE(BM_Blake3_64MiB, portable, Blake3Backend::portable)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Blake3_64MiB, sse41, Blake3Backend::sse41)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Blake3_64MiB, avx2, Blake3Backend::avx2)->Unit(benchmark::kMillisecond);

void BM_B3sum_64MiB_OneThread(benchmark::State& state) {
  if (b3sum().empty() || data_file().empty()) {
    state.SkipWithError("b3sum not installed");
    return;
  }
  // Same bytes, same answer: otherwise the comparison means nothing.
  if (run_b3sum() != hex::encode(blake3(data()))) {
    state.SkipWithError("b3sum disagrees with our hash");
    return;
  }
  // The child's own CPU time (user + system), so that both sides are timed
  // alike on a busy machine.
  for (auto _ : state) {
    const double before = children_cpu_seconds();
    benchmark::DoNotOptimize(run_b3sum());
    state.SetIterationTime(children_cpu_seconds() - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data_len));
}
BENCHMARK(BM_B3sum_64MiB_OneThread)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_Blake3_Small(benchmark::State& state) {
  const ByteView d = ByteView(data()).first(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(blake3(d));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_Blake3_Small)->Arg(64)->Arg(1024)->Arg(8192);

}  // namespace

BENCHMARK_MAIN();
