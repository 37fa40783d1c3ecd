// A direct message over a live tunnel between two `tosk run` daemons: the
// send command from alice's socket to its answer. The answer comes once bob
// has acknowledged the message (it is "delivered"), so this is the user's
// wait for one message: a tunnel round trip, bob filing it, and both
// daemons' handling. Daemons, relay and namespace as in tunnel_pair.h; the
// worlds are on tmpfs, so no disk is timed.
//
// Counters: `delivered` is the share of answers that said delivered rather
// than queued (1 when every acknowledgement came in time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tunnel_pair.h"

namespace {

namespace c = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void BM_TunnelDm(benchmark::State& state) {
  if (!tosk_bench::netns().ok()) {
    state.SkipWithError("cannot make the network namespace (needs root and iproute2)");
    return;
  }
  tosk_bench::Pair p;
  if (const auto err = p.start(); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  auto alice = p.alice.client();
  std::uint64_t n = 0, delivered = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto sent = alice.request_deadline(c::Send{"over the tunnel " + std::to_string(n++), c::Target::peer("bob")}, 20s);
    const auto t1 = Clock::now();
    const auto* r = sent ? sent->get_if<resp::SendResult>() : nullptr;
    if (r == nullptr) {
      state.SkipWithError("the message did not go over the tunnel");
      return;
    }
    delivered += r->queued ? 0 : 1;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["delivered"] = static_cast<double>(delivered) / static_cast<double>(n);
}
BENCHMARK(BM_TunnelDm)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
