// A 256 MiB file over a direct tunnel between two `tosk run` daemons, from
// alice's send command to bob's `FileDone` (bob accepts each offer as soon
// as it shows), against raw UDP: 48 KiB datagrams between two sockets, the
// bytes received per second. The goal is a tunnel rate of at least half the
// raw one.
//
// Everything runs in a network namespace made for the run: loopback and a
// veth pair with 192.0.2.1/24 and the default route on one end, so both
// daemons find 192.0.2.1 as their address and their traffic is local
// delivery; the stand-in relay listens there too. Nothing leaves the
// namespace. The worlds (source file, received file, transfer pieces) are
// on tmpfs, so no disk is timed. Needs root and iproute2; without them the
// benchmarks are skipped with an error.
//
// Counters: `tunnel_bytes_per_second`, `raw_udp_bytes_per_second` and
// `x_raw_udp` (their ratio); the tunnel's time split into `offer_ms` (send
// command to its answer: the source's digest), `accept_ms` (to bob's
// accept answered), `stream_ms` (to the last progress) and `finish_ms` (to
// `FileDone`: the received file's digest and its move), each a mean.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tunnel_pair.h"

namespace {

using tosk_bench::host_ip;
using tosk_bench::netns;
using tosk_bench::Pair;
using tosk_bench::Tap;
namespace fs = std::filesystem;
namespace c = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;
using tosk_protocol::wire::WireEvent;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t file_bytes = 256ull << 20;
constexpr std::size_t datagram_bytes = 48 << 10;

// The raw rate of this run, for the tunnel's ratio.
double raw_udp_rate = 0;

int udp_socket_at_host() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, host_ip, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends datagrams from `tx` to `rx` until `rx` has taken `total` bytes;
// the seconds that took, or none when the receiver stopped hearing anything.
std::optional<double> blast(int tx, int rx, std::uint64_t total) {
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  const auto t0 = Clock::now();
  auto t1 = t0;
  std::thread receiver([&] {
    std::vector<char> buf(65536);
    std::uint64_t got = 0;
    while (got < total) {
      const ssize_t n = ::recv(rx, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      got += static_cast<std::uint64_t>(n);
    }
    t1 = Clock::now();
    done = true;
  });
  const std::vector<char> payload(datagram_bytes, 0x5a);
  while (!done.load(std::memory_order_relaxed)) (void)::send(tx, payload.data(), payload.size(), 0);
  receiver.join();
  if (failed) return std::nullopt;
  return std::chrono::duration<double>(t1 - t0).count();
}

void BM_RawUdp(benchmark::State& state) {
  if (!netns().ok()) {
    state.SkipWithError("cannot make the network namespace (needs root and iproute2)");
    return;
  }
  int rx = -1, tx = -1;
  netns().inside([&] {
    rx = udp_socket_at_host();
    tx = udp_socket_at_host();
  });
  sockaddr_in to{};
  socklen_t len = sizeof to;
  if (rx < 0 || tx < 0 || ::getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len) != 0 ||
      ::connect(tx, reinterpret_cast<sockaddr*>(&to), len) != 0) {
    state.SkipWithError("cannot open the UDP sockets in the namespace");
    if (rx >= 0) ::close(rx);
    if (tx >= 0) ::close(tx);
    return;
  }
  // A receiver that hears nothing for this long gives up.
  timeval limit{5, 0};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  double seconds = 0;
  for (auto _ : state) {
    const auto took = blast(tx, rx, file_bytes);
    if (!took) {
      state.SkipWithError("the receiving socket heard nothing");
      break;
    }
    state.SetIterationTime(*took);
    seconds += *took;
  }
  ::close(rx);
  ::close(tx);
  if (seconds <= 0) return;
  raw_udp_rate = static_cast<double>(file_bytes) * static_cast<double>(state.iterations()) / seconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(file_bytes * state.iterations()));
  state.counters["raw_udp_bytes_per_second"] = raw_udp_rate;
}
BENCHMARK(BM_RawUdp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

bool write_random_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 gen(40);
  std::vector<std::uint64_t> block(1 << 16);
  for (std::uint64_t left = size; left > 0 && out;) {
    for (auto& w : block) w = gen();
    const auto n = std::min<std::uint64_t>(left, block.size() * sizeof block[0]);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  return bool(out);
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void BM_TunnelFile(benchmark::State& state) {
  if (!netns().ok()) {
    state.SkipWithError("cannot make the network namespace (needs root and iproute2)");
    return;
  }
  Pair p;
  if (const auto err = p.start(); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  const fs::path src = p.alice.world.root() / "data.bin";
  if (!write_random_file(src, file_bytes)) {
    state.SkipWithError("cannot write the source file");
    return;
  }
  Tap bob_sees(p.bob);
  auto alice = p.alice.client();
  auto bob = p.bob.client();
  if (!bob_sees.ok) {
    state.SkipWithError("cannot subscribe to bob");
    return;
  }
  double seconds = 0, offer_ms = 0, accept_ms = 0, stream_ms = 0, finish_ms = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto sent = alice.request_deadline(c::FileSend{"bob", src.string()}, 60s);
    const auto t_offer = Clock::now();
    const auto* queued = sent ? sent->get_if<resp::FileSendQueued>() : nullptr;
    if (queued == nullptr) {
      state.SkipWithError("the file did not go over the tunnel");
      return;
    }
    const std::string id = queued->transfer_id;
    std::optional<Clock::time_point> t_accept, t_last_progress;
    std::uint64_t progress = 0;
    std::optional<std::string> landed;
    for (;;) {
      auto ev = bob_sees.next();
      if (!ev) {
        const auto where = "stalled at " + std::to_string(progress) + " of " + std::to_string(file_bytes) + " bytes";
        state.SkipWithError(where.c_str());
        return;
      }
      if (const auto* o = ev->get_if<WireEvent::FileOffer>(); o != nullptr && o->transfer_id == id) {
        auto accepted = bob.request_deadline(c::FileAccept{id, std::nullopt}, 30s);
        if (!accepted) {
          state.SkipWithError("bob could not accept");
          return;
        }
        t_accept = Clock::now();
      } else if (const auto* pr = ev->get_if<WireEvent::FileProgress>(); pr != nullptr && pr->transfer_id == id) {
        progress = pr->done_bytes;
        t_last_progress = Clock::now();
      } else if (const auto* x = ev->get_if<WireEvent::FileError>(); x != nullptr && x->transfer_id == id) {
        state.SkipWithError(("the transfer failed: " + x->reason).c_str());
        return;
      } else if (const auto* d = ev->get_if<WireEvent::FileDone>(); d != nullptr && d->transfer_id == id) {
        landed = d->dest;
        break;
      }
    }
    const auto t1 = Clock::now();
    if (!t_accept || !t_last_progress || progress != file_bytes) {
      state.SkipWithError("done without the whole file's progress");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    seconds += std::chrono::duration<double>(t1 - t0).count();
    offer_ms += ms_between(t0, t_offer);
    accept_ms += ms_between(t_offer, *t_accept);
    stream_ms += ms_between(*t_accept, *t_last_progress);
    finish_ms += ms_between(*t_last_progress, t1);

    state.PauseTiming();
    std::error_code ec;
    if (fs::file_size(*landed, ec) != file_bytes) {
      state.SkipWithError("the received file has another size");
      return;
    }
    fs::remove(*landed, ec);
    p.alice.proc->drain();
    p.bob.proc->drain();
    state.ResumeTiming();
  }
  if (seconds <= 0) return;
  const double n = static_cast<double>(state.iterations());
  const double rate = static_cast<double>(file_bytes) * n / seconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(file_bytes * state.iterations()));
  state.counters["tunnel_bytes_per_second"] = rate;
  state.counters["offer_ms"] = offer_ms / n;
  state.counters["accept_ms"] = accept_ms / n;
  state.counters["stream_ms"] = stream_ms / n;
  state.counters["finish_ms"] = finish_ms / n;
  if (raw_udp_rate > 0) {
    state.counters["raw_udp_bytes_per_second"] = raw_udp_rate;
    state.counters["x_raw_udp"] = rate / raw_udp_rate;
  }
}
BENCHMARK(BM_TunnelFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // The daemons' worlds, the source file among them, go on tmpfs.
  if (fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
