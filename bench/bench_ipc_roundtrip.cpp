// `status` round trips on one open local connection to the daemon's socket
// server, against a raw Unix-socket echo that moves the same number of bytes
// each way. The ratio of the two is the server's own cost per request.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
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

void BM_StatusRoundTrip(benchmark::State& state) {
  Daemon d(static_cast<int>(state.range(0)));
  tosk_ipc::FrameStream s(connect_to(d.path));
  std::size_t reply_bytes = 0;
  for (auto _ : state) {
    if (!s.write_frame(status_request())) state.SkipWithError("write failed");
    auto body = s.read_body();
    if (!body || !*body) {
      state.SkipWithError("no response");
      break;
    }
    reply_bytes = (*body)->size();
  }
  state.counters["request_bytes"] = static_cast<double>(status_request().size());
  state.counters["response_bytes"] = static_cast<double>(reply_bytes);
}
// The argument is the number of runtime threads serving the daemon.
BENCHMARK(BM_StatusRoundTrip)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

// The same exchange with nothing but the socket: a thread that reads one
// request frame and writes back a frame of the daemon's response size.
void BM_RawEchoRoundTrip(benchmark::State& state) {
  // Learn the response size from one real round trip.
  std::size_t reply_len = 0;
  {
    Daemon d(1);
    tosk_ipc::FrameStream s(connect_to(d.path));
    (void)s.write_frame(status_request());
    auto body = s.read_body();
    if (body && *body) reply_len = (*body)->size();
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
  {
    tosk_ipc::FrameStream s(fds[0]);
    for (auto _ : state) {
      (void)s.write_frame(status_request());
      auto body = s.read_body();
      benchmark::DoNotOptimize(body);
    }
  }
  echo.join();
  state.counters["response_bytes"] = static_cast<double>(reply_len);
}
BENCHMARK(BM_RawEchoRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
