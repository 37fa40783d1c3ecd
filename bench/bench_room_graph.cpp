// A room's event graph: inserting a signed history (signature checks
// included), ordering it, and the cascade when a full waiting buffer drains.
#include <benchmark/benchmark.h>

#include <vector>

#include "tosk_mesh/room/room_dag.h"
#include "tosk_protocol/crypto/ed25519.h"
#include "tosk_protocol/crypto/secret.h"

using namespace tosk_protocol;
using tosk_mesh::dag::RoomDag;

namespace {

RendezvousHash bench_room() {
  RendezvousHash r;
  r.bytes.fill(3);
  return r;
}

// A genesis, then `n` messages, each following the previous one and, every
// fourth, an older event too.
std::vector<RoomEvent> history(std::size_t n) {
  crypto::Secret<32> seed;
  for (auto& b : seed.mut_view()) b = 9;
  const auto key = crypto::Ed25519SigningKey::from_seed(seed);
  std::vector<RoomEvent> out;
  std::vector<EventId> ids;
  out.push_back(RoomEvent::sign(bench_room(), {}, 1, "ann", room_event_kind::Created{PeerKey{}}, key));
  ids.push_back(out.back().event_id());
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<EventId> parents{ids.back()};
    if (i % 4 == 3) parents.push_back(ids[ids.size() / 2]);
    out.push_back(RoomEvent::sign(bench_room(), parents, 2 + i / 3, "ann",
                                  room_event_kind::Message{"hello there"}, key));
    ids.push_back(out.back().event_id());
  }
  return out;
}

void BM_InsertInOrder(benchmark::State& state) {
  const auto events = history(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    RoomDag dag(bench_room());
    for (const auto& e : events) dag.insert(e, {}, 0);
    benchmark::DoNotOptimize(dag.root_hash());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}
BENCHMARK(BM_InsertInOrder)->Arg(1000);

// The first event arrives last: 511 wait, then one insert releases them all.
void BM_CascadeFullBuffer(benchmark::State& state) {
  const auto events = history(511);
  for (auto _ : state) {
    RoomDag dag(bench_room());
    for (std::size_t i = events.size(); i-- > 0;) dag.insert(events[i], {}, 0);
    benchmark::DoNotOptimize(dag.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}
BENCHMARK(BM_CascadeFullBuffer);

void BM_Linearize(benchmark::State& state) {
  RoomDag dag(bench_room());
  for (const auto& e : history(static_cast<std::size_t>(state.range(0)))) dag.insert(e, {}, 0);
  for (auto _ : state) benchmark::DoNotOptimize(dag.linearize());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(dag.size()));
}
BENCHMARK(BM_Linearize)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
