#include "tosk_daemon/http/serve.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <atomic>
#include <sys/socket.h>
#include <unistd.h>

#include "tosk_daemon/http/auth.h"
#include "tosk_daemon/http/events.h"
#include "tosk_daemon/http/peer_uid.h"
#include "tosk_daemon/http/reply.h"
#include "tosk_daemon/rt/timeout.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_platform/discovery.h"
#include "tosk_protocol/log.h"
#include "tosk_rt/blocking.h"

namespace tosk_daemon::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace log = tosk_protocol::log;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view stream_head =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\ncache-control: no-cache\r\nConnection: close\r\n\r\n";

// Removes http.json and reports the task over however it ends: a critical
// task's end cancels the task set, and a stale token must not stay behind.
struct EndGuard {
  EndGuard(std::shared_ptr<rt::Latch> d, tosk_config::Env e) : done(std::move(d)), env(std::move(e)) {}
  EndGuard(const EndGuard&) = delete;
  EndGuard& operator=(const EndGuard&) = delete;
  ~EndGuard() {
    remove_discovery();
    if (done) done->trigger();
  }
  void remove_discovery() {
    if (!written) return;
    written = false;
    std::error_code ec;
    std::filesystem::remove(tosk_platform::discovery::discovery_path(env), ec);
  }
  std::shared_ptr<rt::Latch> done;
  tosk_config::Env env;
  bool written = false;  // the file is ours to remove
};

peer::Endpoint endpoint_of(const tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v4()) return peer::v4(a.to_v4().to_bytes(), ep.port());
  return peer::Endpoint{a.to_v6().to_bytes(), ep.port()};
}

std::optional<std::string> header(const bhttp::request<bhttp::string_body>& r, std::string_view name) {
  auto it = r.find(beast::string_view(name.data(), name.size()));
  if (it == r.end()) return std::nullopt;
  return std::string(it->value());
}

Request request_of(bhttp::request<bhttp::string_body>&& r) {
  Request out;
  out.method = std::string(r.method_string());
  out.target = std::string(r.target());
  // Two Host headers name no single server: the request is refused.
  if (r.count(bhttp::field::host) == 1) out.host = header(r, "Host");
  out.origin = header(r, "Origin");
  out.token = header(r, "X-Tosk-Token");
  out.body = std::move(r.body());
  return out;
}

// Only the daemon's own user may talk to the cockpit: its pages carry the
// token. Decided before a byte is read, on the blocking pool: without
// sock_diag the lookup reads every TCP socket of the machine, and a flood of
// connections must not hold the I/O threads that serve the local socket.
rt::Task<bool> same_user(std::optional<peer::Endpoint> client, peer::Endpoint server, uid_t own_uid) {
  std::optional<std::uint32_t> uid;
  if (client) {
    auto lookup = [client = *client, server] { return peer::client_uid(client, server); };
    auto asking = tosk_rt::run_blocking(std::move(lookup));
    uid = co_await std::move(asking);
  }
  if (uid && *uid == own_uid) co_return true;
  log::warn("web cockpit connection from another user refused",
            {{"uid", uid ? static_cast<std::int64_t>(*uid) : std::int64_t{-1}}});
  co_return false;
}

// The 413 must reach a client still sending its body: stop writing, then
// read what it sends for a while, so closing does not reset the reply away.
rt::Task<void> refuse_too_large(tcp::socket& sock) {
  bhttp::response<bhttp::string_body> res{bhttp::status::payload_too_large, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = "payload too large";
  res.prepare_payload();
  auto [ec, n] = co_await bhttp::async_write(sock, res, rt::use_tuple);
  if (ec) co_return;
  boost::system::error_code sec;
  sock.shutdown(tcp::socket::shutdown_send, sec);
  auto drain = [](tcp::socket& s) -> rt::Task<void> {
    std::array<char, 16384> buf;
    for (;;) {
      auto [rec, got] = co_await s.async_read_some(asio::buffer(buf), rt::use_tuple);
      if (rec) co_return;
    }
  };
  auto draining = rt::with_timeout(drain(sock), std::chrono::seconds(2));
  (void)co_await std::move(draining);
}

rt::Task<void> write_stream(tcp::socket& sock, std::shared_ptr<const WebState> ws, ServeOptions options) {
  auto ex = co_await asio::this_coro::executor;
  events::EventStream stream(ws->state->events->subscribe(ex), ws->state->shutdown, options.keepalive);
  auto [hec, hn] = co_await asio::async_write(sock, asio::buffer(stream_head), rt::use_tuple);
  if (hec) co_return;
  for (;;) {
    auto msg = co_await stream.next();
    if (!msg) co_return;
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(*msg), rt::use_tuple);
    if (ec) co_return;
  }
}

rt::Task<void> serve_connection(tcp::socket sock, std::shared_ptr<const WebState> ws, ServeOptions options,
                                uid_t own_uid) {
  auto ex = co_await asio::this_coro::executor;
  {
    boost::system::error_code e1, e2;
    const auto remote = sock.remote_endpoint(e1);
    const auto local = sock.local_endpoint(e2);
    std::optional<peer::Endpoint> client;
    if (!e1 && !e2) client = endpoint_of(remote);
    auto checking = same_user(client, e2 ? peer::Endpoint{} : endpoint_of(local), own_uid);
    if (!co_await std::move(checking)) co_return;
  }
  auto& shutdown = ws->state->shutdown;
  beast::flat_buffer buf;
  asio::steady_timer limit(ex);
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    // Beast's own default is 1 MiB; commands may be larger.
    parser.body_limit(body_limit);
    if (shutdown.fired()) co_return;
    // A whole request, head and body, within the limit of the connection
    // opening or the last answer: a client that sends half a request, or
    // keeps an idle connection, does not hold a slot for ever.
    limit.expires_after(options.request_limit);
    auto got = co_await (bhttp::async_read(sock, buf, parser, rt::use_tuple) || shutdown.wait(ex) ||
                         limit.async_wait(rt::use_tuple));
    if (got.index() != 0) co_return;
    auto [ec, n] = std::get<0>(got);
    if (ec == bhttp::error::body_limit) {
      co_await refuse_too_large(sock);
      co_return;
    }
    if (ec) co_return;
    auto raw = parser.release();
    const bool keep_alive = raw.keep_alive();
    // Built outside the co_await (g++ 12 destroys its temporaries twice).
    auto routed = route(ws, request_of(std::move(raw)));
    Reply reply = co_await std::move(routed);
    if (reply.event_stream) {
      co_await write_stream(sock, ws, options);
      co_return;
    }
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), 11};
    res.set(bhttp::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) res.set(name, value);
    res.body() = std::move(reply.body);
    res.keep_alive(keep_alive && !shutdown.fired());
    res.prepare_payload();
    auto [wec, wn] = co_await bhttp::async_write(sock, res, rt::use_tuple);
    if (wec || !res.keep_alive()) co_return;
  }
}

// 127.0.0.1:port, close-on-exec from the start, and reusable at once: a
// re-executed daemon takes the same port while old connections linger.
std::expected<tcp::acceptor, boost::system::error_code> bind_loopback(rt::Executor ex, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
  tcp::acceptor acc(ex);
  boost::system::error_code ec;
  acc.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec);
  }
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acc.non_blocking(true, ec);
  if (ec) return std::unexpected(ec);
  return acc;
}

}  // namespace

bool accept_error_is_transient(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

rt::Task<rt::TaskKind> serve(std::shared_ptr<state::DaemonState> st, std::shared_ptr<rt::Latch> done,
                             ServeOptions options) {
  const auto kind = rt::TaskKind::one_shot("web_cockpit");
  EndGuard guard(std::move(done), st->env);
  auto ex = co_await asio::this_coro::executor;
  auto port = resolve_port_from(st->env.get("TOSK_HTTP_PORT"));
  if (!port) {
    log::info("web cockpit disabled (TOSK_HTTP_PORT=0)");
    co_return kind;
  }
  auto bound = bind_loopback(ex, *port);
  if (!bound) {
    log::warn("web cockpit bind failed; continuing without it", {{"port", *port}, {"error", bound.error().message()}});
    // Another user's daemon on this machine holds the default port: `tosk
    // web` reads why there is no cockpit here for as long as this daemon
    // runs (and an older run's discovery names no cockpit of ours).
    const tosk_platform::discovery::BindFailure failed{*port, bound.error() == asio::error::address_in_use,
                                                       bound.error().message()};
    if (auto w = tosk_platform::discovery::write_bind_failure(failed, st->env); !w) {
      log::warn("failed to write cockpit discovery file", {{"error", w.error().message()}});
    }
    guard.written = true;
    auto stopping = st->shutdown.wait(ex);
    co_await std::move(stopping);
    co_return kind;
  }
  tcp::acceptor acceptor = std::move(*bound);
  boost::system::error_code lec;
  const auto local = acceptor.local_endpoint(lec);
  const std::uint16_t actual = lec ? *port : local.port();

  auto ws = std::make_shared<WebState>();
  ws->token = auth::new_token();
  if (auto w = tosk_platform::discovery::write_discovery(actual, ws->token, st->env); !w) {
    log::warn("failed to write cockpit discovery file", {{"error", w.error().message()}});
  }
  // Even when the write failed: an older run's file names a dead token.
  guard.written = true;
  if (auto dir = st->env.get("TOSK_WEB_DIR"); dir && !dir->empty()) ws->web_dir = std::filesystem::path(*dir);
  ws->state = st;
  ws->port = actual;
  std::shared_ptr<const WebState> shared = ws;
  log::info("web cockpit ready on 127.0.0.1", {{"port", actual}});

  const uid_t own_uid = options.expected_uid.value_or(::geteuid());
  auto open = std::make_shared<std::atomic<std::size_t>>(0);
  std::optional<std::string> exit_error;
  bool at_cap = false;
  for (;;) {
    if (st->shutdown.fired()) break;
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (!accept_error_is_transient(err)) {
        exit_error = std::strerror(err);
        break;
      }
      if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED) {
        // Out of descriptors or memory: wait for some to be freed, never end the cockpit.
        log::warn("web cockpit accept failed", {{"error", std::string_view(std::strerror(err))}});
        if (!co_await rt::sleep_for(std::chrono::milliseconds(50))) break;
        continue;
      }
      auto got = co_await (acceptor.async_wait(tcp::acceptor::wait_read, rt::use_tuple) || st->shutdown.wait(ex));
      if (got.index() == 1) break;
      if (const auto& [wec] = std::get<0>(got); wec && wec != asio::error::operation_aborted) {
        exit_error = wec.message();
        break;
      }
      continue;
    }
    if (open->load() >= options.max_connections) {
      // Full: this one is closed unread, so a flood costs an accept and a
      // close each while the connections already open are served.
      ::close(fd);
      if (!at_cap) log::warn("web cockpit connection cap reached; refusing new ones", {{"cap", options.max_connections}});
      at_cap = true;
      continue;
    }
    at_cap = false;
    tcp::socket sock(asio::make_strand(ex));
    boost::system::error_code aec;
    sock.assign(tcp::v4(), fd, aec);
    if (aec) {
      ::close(fd);
      continue;
    }
    ++*open;
    asio::co_spawn(sock.get_executor(), serve_connection(std::move(sock), shared, options, own_uid),
                   [open](std::exception_ptr e) {
                     --*open;
                     if (e) log::error("web cockpit connection task failed", {{"fault", "invariant"}});
                   });
  }
  if (exit_error) log::warn("web cockpit server exited", {{"error", *exit_error}});
  // Stopped accepting: the file goes now, not after the slowest request.
  acceptor.close(lec);
  guard.remove_discovery();
  while (open->load() > 0) {
    if (!co_await rt::sleep_for(std::chrono::milliseconds(20))) break;
  }
  co_return kind;
}

}  // namespace tosk_daemon::http
