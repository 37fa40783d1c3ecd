// `status` round trips on one open local connection to the daemon's socket
// server, against a raw Unix-socket echo that moves the same number of bytes
// each way, in the same run. The counter `x_raw_echo` is the ratio of the two:
// the server's own cost per request (the goal is at most 3, at every thread
// count).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "tosk_config/testing/temp_home.h"
#include "tosk_daemon/ipc/listener.h"
#include "tosk_daemon/server/server.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_ipc/envelope.h"
#include "tosk_ipc/frame.h"
#include "tosk_ipc/path.h"
#include "tosk_platform/identity.h"

namespace {

namespace asio = boost::asio;
using tosk_protocol::Bytes;

const Bytes& status_request() {
  static const Bytes body = tosk_ipc::encode_request({"r1", tosk_protocol::cmd::Status{}});
  return body;
}

int connect_to(const std::string& path) {
  auto addr = tosk_ipc::unix_address(path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!addr || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr->addr), addr->len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One status round trip on `s`: the reply's size when it is a successful
// status answer (a refusal would time the wrong path).
std::optional<std::size_t> status_reply_size(tosk_ipc::FrameStream& s) {
  if (!s.write_frame(status_request())) return std::nullopt;
  auto body = s.read_body();
  if (!body || !*body) return std::nullopt;
  auto frame = tosk_ipc::decode_frame(**body);
  if (!frame) return std::nullopt;
  const auto* reply = frame->get_if<tosk_ipc::IpcFrame::Response>();
  if (!reply || !reply->value.ok || !reply->value.response ||
      !reply->value.response->is<tosk_protocol::resp::Status>()) {
    return std::nullopt;
  }
  return (*body)->size();
}

// The daemon's socket server on a private home, served by `threads` threads.
struct Daemon {
  explicit Daemon(int n) : io(n) {
    auto env = home.env();
    auto events = std::make_shared<tosk_daemon::rt::Broadcast<tosk_protocol::wire::WireEvent>>(256);
    auto id = std::make_shared<const tosk_platform::identity::PeerIdentity>(tosk_platform::identity::ephemeral());
    auto st = tosk_daemon::state::DaemonState::create(io.get_executor(), tosk_config::Config{}, id, events, env);
    path = (home.root() / "tosk.sock").string();
    auto listener = tosk_daemon::ipc::bind(io.get_executor(), path);
    asio::co_spawn(io, tosk_daemon::server::accept_loop(std::move(*listener), st), [](std::exception_ptr) {});
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Daemon() {
    io.stop();
    for (auto& t : threads) t.join();
  }
  tosk_config::testing::TempHome home;
  asio::io_context io;
  std::string path;
  std::vector<std::thread> threads;
};

// Nanoseconds per raw echo round trip, measured first in the same run; 0
// when that benchmark was filtered out.
double raw_echo_ns = 0;

// The same exchange with nothing but the socket: a thread that reads one
// request frame and writes back a frame of the daemon's response size.
void BM_RawEchoRoundTrip(benchmark::State& state) {
  // Learn the response size from one real round trip.
  std::size_t reply_len = 0;
  {
    Daemon d(1);
    tosk_ipc::FrameStream s(connect_to(d.path));
    const auto len = status_reply_size(s);
    if (!len) {
      state.SkipWithError("the daemon did not answer status");
      return;
    }
    reply_len = *len;
  }
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  std::thread echo([fd = fds[1], reply_len] {
    tosk_ipc::FrameStream in(fd);
    const Bytes reply(reply_len, 0x2a);
    for (;;) {
      auto body = in.read_body();
      if (!body || !*body) return;
      if (!in.write_frame(reply)) return;
    }
  });
  const auto start = std::chrono::steady_clock::now();
  {
    tosk_ipc::FrameStream s(fds[0]);
    for (auto _ : state) {
      (void)s.write_frame(status_request());
      auto body = s.read_body();
      benchmark::DoNotOptimize(body);
    }
  }
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  echo.join();
  if (state.iterations() > 0) raw_echo_ns = spent.count() / static_cast<double>(state.iterations());
  state.counters["response_bytes"] = static_cast<double>(reply_len);
}
// Registered first, so the ratio below has its baseline.
BENCHMARK(BM_RawEchoRoundTrip)->UseRealTime();

void BM_StatusRoundTrip(benchmark::State& state) {
  Daemon d(static_cast<int>(state.range(0)));
  tosk_ipc::FrameStream s(connect_to(d.path));
  if (!status_reply_size(s)) {
    state.SkipWithError("the daemon did not answer status");
    return;
  }
  std::size_t reply_bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!s.write_frame(status_request())) state.SkipWithError("write failed");
    auto body = s.read_body();
    if (!body || !*body) {
      state.SkipWithError("no response");
      break;
    }
    reply_bytes = (*body)->size();
  }
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  state.counters["request_bytes"] = static_cast<double>(status_request().size());
  state.counters["response_bytes"] = static_cast<double>(reply_bytes);
  if (raw_echo_ns > 0 && state.iterations() > 0) {
    state.counters["x_raw_echo"] = spent.count() / static_cast<double>(state.iterations()) / raw_echo_ns;
  }
}
// The argument is the number of runtime threads serving the daemon; the
// daemon runs one per core, so the machine's core count is a row too.
void thread_counts(benchmark::internal::Benchmark* b) {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  for (int n : {1, 2, 4, 8}) b->Arg(n);
  if (cores > 8) b->Arg(cores);
}
BENCHMARK(BM_StatusRoundTrip)->Apply(thread_counts)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
