// `whois bob` through alice's daemon and the stand-in relay, against a raw
// WebSocket echo of the reply's size through the same stand-in, over ws and
// wss; and a sealed direct message from alice's `send` to the event on bob's
// subscribed connection, against an echo of the delivered frame's size (ws). Real processes: the stand-in and two `tosk run` daemons in temporary
// worlds. The counter `x_raw_echo` is the ratio to the raw echo of the same
// transport (the goal is at most 3 for both measures).
//
// Latency: one open local connection, each request sent at least 60 ms after
// the previous answer, so the outbox's 50 ms pause between passes is not what
// is timed. Burst: 1,000 whois written at once over 8 local connections, time
// to the last answer, against 1,000 echoes pipelined on one WebSocket.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "standin_process.h"
#include "tosk_ipc/client.h"
#include "tosk_ipc/connect.h"
#include "tosk_ipc/envelope.h"
#include "tosk_ipc/frame.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/compress.h"
#include "tosk_protocol/sealed.h"
#include "tosk_protocol/signaling/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tosk_protocol::Bytes;

constexpr int burst_total = 1000;
constexpr int burst_connections = 8;

// The size of a relay frame answering `whois bob` for a signed-in bob with
// one device and a prekey grant: what the echo moves each way.
std::size_t whois_reply_frame_size() {
  namespace server = tosk_protocol::signaling::server;
  const auto key = *tosk_protocol::PeerKey::from_hex(std::string(64, 'a'));
  server::WhoisResult r;
  r.solicited = tosk_protocol::signaling::OpId{123456789};
  r.nick = *tosk_protocol::Nick::try_new("bob");
  r.online = true;
  r.last_seen = tosk_protocol::LastSeen(tosk_protocol::LastSeenAt{1'800'000'000});
  r.peer_key = key;
  r.device_keys = {key};
  r.prekey = tosk_protocol::PrekeyGrant{key, key, {}, {}, key};
  Bytes framed;
  (void)tosk_protocol::compress::frame(tosk_protocol::encode(tosk_protocol::signaling::ServerMsg(std::move(r))), framed);
  return framed.size();
}

tosk_ipc::EnvLookup env_lookup(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The stand-in (its handle reads its event lines away as they come).
struct Relay {
  explicit Relay(bool tls) : relay(tls ? std::vector<std::string>{"--tls", ca_dir.root().string()}
                                       : std::vector<std::string>{}) {}
  tosk_test::World ca_dir;
  tosk_test::StandIn relay;
};

// A `tosk run` daemon signed in to the stand-in as `nick`.
struct Daemon {
  Daemon(const std::string& url, const std::string& nick, const std::optional<std::filesystem::path>& ca) {
    env = world.env();
    env["TOSK_SERVER"] = url;
    env["TOSK_INSECURE_TRANSPORT"] = "1";
    env["TOSK_RELAY_TOKEN"] = "tok-" + nick;
    env["TOSK_LOG"] = "warn";
    if (ca) env["SSL_CERT_FILE"] = ca->string();
    proc.emplace(std::vector<std::string>{TOSK_EXE, "run"}, env);
    ready = proc->wait_for_stdout("tosk daemon ready") && signed_in();
  }

  std::optional<tosk_ipc::IpcClient> client() {
    auto cl = tosk_ipc::IpcClient::open(world.socket().string(), tosk_ipc::ClientIdentity{std::nullopt, "tosk"},
                                        env_lookup(env));
    if (!cl) return std::nullopt;
    return std::move(*cl);
  }

  bool signed_in() {
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline) {
      if (auto cl = client()) {
        auto r = cl->request_deadline(tosk_protocol::cmd::Status{}, 5s);
        if (r) {
          if (const auto* s = r->get_if<tosk_protocol::resp::Status>();
              s != nullptr && s->value.relay == "connected" && s->value.authenticated) {
            return true;
          }
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  tosk_test::World world;
  std::map<std::string, std::string> env;
  std::optional<tosk_test::Process> proc;
  bool ready = false;
};

// Alice and bob signed in to one stand-in over ws or wss.
struct Setup {
  explicit Setup(bool tls) : tls(tls), relay(tls) {
    const auto port = relay.relay.port();
    url = (tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port) + "/ws";
    std::optional<std::filesystem::path> ca;
    if (tls) ca = relay.ca_dir.root() / "ca.pem";
    alice.emplace(url, "alice", ca);
    bob.emplace(url, "bob", ca);
  }
  bool ready() const { return relay.relay.port() != 0 && alice->ready && bob->ready; }

  bool tls;
  Relay relay;
  std::string url;
  std::optional<Daemon> alice, bob;
};

// A synchronous WebSocket client of the stand-in's /echo route.
class EchoClient {
 public:
  EchoClient(std::uint16_t port, const std::optional<std::filesystem::path>& ca) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    if (ca) {
      ctx_.load_verify_file(ca->string());
      ctx_.set_verify_mode(ssl::verify_peer);
      wss_.emplace(io_, ctx_);
      beast::get_lowest_layer(*wss_).connect(ep);
      wss_->next_layer().handshake(ssl::stream_base::client);
      wss_->binary(true);
      wss_->handshake("127.0.0.1", "/echo");
    } else {
      ws_.emplace(io_);
      beast::get_lowest_layer(*ws_).connect(ep);
      ws_->binary(true);
      ws_->handshake("127.0.0.1", "/echo");
    }
  }

  void write(const Bytes& msg) {
    if (ws_) {
      ws_->write(asio::buffer(msg));
    } else {
      wss_->write(asio::buffer(msg));
    }
  }
  std::size_t read() {
    buf_.clear();
    return ws_ ? ws_->read(buf_) : wss_->read(buf_);
  }

 private:
  asio::io_context io_;
  ssl::context ctx_{ssl::context::tls_client};
  std::optional<websocket::stream<beast::tcp_stream>> ws_;
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> wss_;
  beast::flat_buffer buf_;
};

// Each iteration one message through the echo and back; the mean in ns.
double timed_echoes(benchmark::State& state, EchoClient& echo, const Bytes& msg) {
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    echo.write(msg);
    benchmark::DoNotOptimize(echo.read());
    total += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  }
  return total / static_cast<double>(state.iterations());
}

// Baselines of the same run, per transport (0 = ws, 1 = wss).
double echo_latency_ns[2] = {0, 0};
double echo_burst_ns[2] = {0, 0};

void BM_EchoLatency(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  Relay relay(tls);
  std::optional<std::filesystem::path> ca;
  if (tls) ca = relay.ca_dir.root() / "ca.pem";
  EchoClient echo(relay.relay.port(), ca);
  const Bytes msg(whois_reply_frame_size(), 0x2a);
  echo_latency_ns[tls] = timed_echoes(state, echo, msg);
  state.counters["bytes"] = static_cast<double>(msg.size());
}
BENCHMARK(BM_EchoLatency)->ArgName("wss")->Arg(0)->Arg(1)->UseRealTime()->Iterations(2000);

void BM_WhoisLatency(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  Setup s(tls);
  if (!s.ready()) {
    state.SkipWithError("the daemons did not sign in");
    return;
  }
  auto cl = s.alice->client();
  if (!cl) {
    state.SkipWithError("no connection to alice's daemon");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(60ms);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    auto r = cl->request_deadline(tosk_protocol::cmd::Whois{"bob"}, 5s);
    total += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    if (!r || !r->is<tosk_protocol::resp::Whois>()) {
      state.SkipWithError("whois failed");
      return;
    }
  }
  const double ns = total / static_cast<double>(state.iterations());
  state.counters["whois_us"] = ns / 1000;
  if (echo_latency_ns[tls] > 0) state.counters["x_raw_echo"] = ns / echo_latency_ns[tls];
}
BENCHMARK(BM_WhoisLatency)->ArgName("wss")->Arg(0)->Arg(1)->UseRealTime()->Iterations(100);

void BM_EchoBurst(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  Relay relay(tls);
  std::optional<std::filesystem::path> ca;
  if (tls) ca = relay.ca_dir.root() / "ca.pem";
  EchoClient echo(relay.relay.port(), ca);
  const Bytes msg(whois_reply_frame_size(), 0x2a);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < burst_total; ++i) echo.write(msg);
    for (int i = 0; i < burst_total; ++i) benchmark::DoNotOptimize(echo.read());
    total += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  }
  echo_burst_ns[tls] = total / static_cast<double>(state.iterations());
  state.counters["burst_ms"] = echo_burst_ns[tls] / 1e6;
}
BENCHMARK(BM_EchoBurst)->ArgName("wss")->Arg(0)->Arg(1)->UseRealTime()->Iterations(5);

// One connection's share of the burst: every request written, then every
// answer read. True when each was a whois answer.
bool whois_share(const std::string& socket, int count) {
  auto fd = tosk_ipc::connect_unix(socket);
  if (!fd) return false;
  tosk_ipc::FrameStream s(*fd);
  for (int i = 0; i < count; ++i) {
    const auto req = tosk_ipc::encode_request({"r" + std::to_string(i + 1), tosk_protocol::cmd::Whois{"bob"}});
    if (!s.write_frame(req)) return false;
  }
  for (int i = 0; i < count; ++i) {
    auto body = s.read_body();
    if (!body || !*body) return false;
    auto frame = tosk_ipc::decode_frame(**body);
    if (!frame) return false;
    const auto* reply = frame->get_if<tosk_ipc::IpcFrame::Response>();
    if (!reply || !reply->value.ok || !reply->value.response ||
        !reply->value.response->is<tosk_protocol::resp::Whois>()) {
      return false;
    }
  }
  return true;
}

void BM_WhoisBurst(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  Setup s(tls);
  if (!s.ready()) {
    state.SkipWithError("the daemons did not sign in");
    return;
  }
  const std::string socket = s.alice->world.socket().string();
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(60ms);
    state.ResumeTiming();
    std::atomic<int> failed{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> conns;
    for (int c = 0; c < burst_connections; ++c) {
      conns.emplace_back([&] {
        if (!whois_share(socket, burst_total / burst_connections)) failed.fetch_add(1);
      });
    }
    for (auto& t : conns) t.join();
    total += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    if (failed.load() != 0) {
      state.SkipWithError("a whois in the burst failed");
      return;
    }
  }
  const double ns = total / static_cast<double>(state.iterations());
  state.counters["burst_ms"] = ns / 1e6;
  if (echo_burst_ns[tls] > 0) state.counters["x_raw_echo"] = ns / echo_burst_ns[tls];
}
BENCHMARK(BM_WhoisBurst)->ArgName("wss")->Arg(0)->Arg(1)->UseRealTime()->Iterations(3);

// The size of the relay frame that hands bob a short sealed DM (version 2
// with a one-time key): what the DM's echo moves each way.
std::size_t dm_frame_size() {
  namespace server = tosk_protocol::signaling::server;
  auto alice = tosk_protocol::crypto::X25519Secret::generate();
  auto bob = tosk_protocol::crypto::X25519Secret::generate();
  const auto pk = bob.public_key();
  tosk_protocol::PrekeyGrant grant{pk, pk, {}, {}, pk};
  auto inner = tosk_protocol::sealed::forward_secret({"alice", "bob", pk, tosk_protocol::SealedChannel::Dm, 1'800'000'000'000},
                                                     tosk_protocol::as_bytes("dm 1234"), alice, grant);
  auto sealed = tosk_protocol::sealed::seal_envelope(*inner, alice, pk);
  server::RelayDmRecv r{*tosk_protocol::Nick::try_new("alice"), *sealed, 1'800'000'000};
  Bytes framed;
  (void)tosk_protocol::compress::frame(tosk_protocol::encode(tosk_protocol::signaling::ServerMsg(std::move(r))), framed);
  return framed.size();
}

double dm_echo_ns = 0;

void BM_DmEchoLatency(benchmark::State& state) {
  Relay relay(false);
  EchoClient echo(relay.relay.port(), std::nullopt);
  const Bytes msg(dm_frame_size(), 0x2a);
  dm_echo_ns = timed_echoes(state, echo, msg);
  state.counters["bytes"] = static_cast<double>(msg.size());
}
BENCHMARK(BM_DmEchoLatency)->UseRealTime()->Iterations(2000);

// From alice's `send` to the DM event on bob's subscribed connection: a
// whois (with its grant), the sealed message, bob's opening and filing.
void BM_DmLatency(benchmark::State& state) {
  Setup s(false);
  if (!s.ready()) {
    state.SkipWithError("the daemons did not sign in");
    return;
  }
  auto cl = s.alice->client();
  auto bob = s.bob->client();
  if (!cl || !bob || !bob->subscribe()) {
    state.SkipWithError("no connection to the daemons");
    return;
  }
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(60ms);
    const std::string text = "dm " + std::to_string(n++);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    auto r = cl->request_deadline(tosk_protocol::cmd::Send{text, tosk_protocol::cmd::Target::peer("bob")}, 15s);
    if (!r || !r->is<tosk_protocol::resp::SendRelayed>()) {
      state.SkipWithError("send failed");
      return;
    }
    bool seen = false;
    while (!seen) {
      auto ev = bob->read_event(Clock::now() + 10s);
      if (!ev || !*ev) {
        state.SkipWithError("bob did not get the DM");
        return;
      }
      const auto* dm = (**ev).get_if<tosk_protocol::wire::WireEvent::Dm>();
      seen = dm != nullptr && dm->value.text == text;
    }
    total += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  }
  const double ns = total / static_cast<double>(state.iterations());
  state.counters["dm_us"] = ns / 1000;
  if (dm_echo_ns > 0) state.counters["x_raw_echo"] = ns / dm_echo_ns;
}
BENCHMARK(BM_DmLatency)->UseRealTime()->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
