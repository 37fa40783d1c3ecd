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

#include "relay_daemon.h"
#include "standin_process.h"

namespace {

namespace fs = std::filesystem;
namespace c = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;
using tosk_protocol::wire::WireEvent;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t file_bytes = 256ull << 20;
constexpr std::size_t datagram_bytes = 48 << 10;
constexpr const char* host_ip = "192.0.2.1";
// A transfer with no event for this long has stalled.
constexpr auto stall_limit = 60s;

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The run's network namespace, made on first use and removed at exit.
class Netns {
 public:
  Netns() : name_("tb" + std::to_string(::getpid() % 100000)) {
    sh("ip netns del " + name_);
    const std::string in = "ip -n " + name_ + " ";
    ok_ = sh("ip netns add " + name_) && sh(in + "link set lo up") &&
          sh(in + "link add t0 type veth peer name t1") && sh(in + "addr add " + host_ip + "/24 dev t0") &&
          sh(in + "link set t0 up") && sh(in + "link set t1 up") &&
          sh(in + "route add default via 192.0.2.254 dev t0");
  }
  ~Netns() { sh("ip netns del " + name_); }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // Runs `fn` on a thread that has entered the namespace: sockets made
  // there stay in it whichever thread uses them later.
  template <class F>
  bool inside(F fn) const {
    bool entered = false;
    std::thread t([&] {
      const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (entered) fn();
    });
    t.join();
    return entered;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

Netns& netns() {
  static Netns ns;
  return ns;
}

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

// One daemon's live events.
struct Tap {
  explicit Tap(tosk_test::Daemon& d) : cl(d.client()) { ok = cl.subscribe().has_value(); }
  // The next event, or none when nothing came for `stall_limit`.
  std::optional<WireEvent> next() {
    auto ev = cl.read_event(Clock::now() + stall_limit);
    if (!ev || !*ev) return std::nullopt;
    return std::move(**ev);
  }
  tosk_ipc::IpcClient cl;
  bool ok = false;
};

// Alice and bob in the namespace, contacts of each other, signed in to the
// stand-in there, with a live tunnel between them.
struct Pair {
  Pair()
      : relay({"--listen", host_ip}, {"/usr/sbin/ip", "netns", "exec", netns().name()}),
        url("ws://" + std::string(host_ip) + ":" + std::to_string(relay.port()) + "/ws"),
        alice(url, "alice", env(), tosk_test::Placement{netns().name(), true}),
        bob(url, "bob", env(), tosk_test::Placement{netns().name(), true}) {}

  static std::map<std::string, std::string> env() { return {{"TOSK_STUN_SERVERS", ""}, {"TOSK_LOG", "warn"}}; }

  // Empty when ready, else what failed.
  std::string start() {
    if (!alice.signed_in() || !bob.signed_in()) return "the daemons did not sign in";
    if (!relay.prekeys_published("bob")) return "bob published no prekeys";
    for (auto [d, nick, key] : {std::tuple{&alice, "bob", bob.peer_key_hex()},
                                std::tuple{&bob, "alice", alice.peer_key_hex()}}) {
      auto cl = d->client();
      auto r = cl.request_deadline(c::ContactAdd{nick, key}, 10s);
      if (!r) return "contact add failed: " + r.error().message();
    }
    // The first message opens the tunnel the files then take.
    Tap bob_sees(bob);
    if (!bob_sees.ok) return "cannot subscribe to bob";
    const auto sent = alice.dm("bob", "tunnel first");
    if (!sent) return "the first message failed: " + sent.error().message();
    for (;;) {
      auto ev = bob_sees.next();
      if (!ev) return "bob never got the first message";
      if (const auto* dm = ev->get_if<WireEvent::Dm>(); dm != nullptr && dm->value.text == "tunnel first") break;
    }
    return "";
  }

  tosk_test::StandIn relay;
  std::string url;
  tosk_test::Daemon alice;
  tosk_test::Daemon bob;
};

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
