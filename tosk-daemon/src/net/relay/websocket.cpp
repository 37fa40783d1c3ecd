// The relay WebSocket: the one file that compiles Beast and OpenSSL. Each
// connection lives on its own strand; reads, writes, pings and the close all
// start there, whichever task asks for them.
// Asio is compiled separately (rt/asio_impl.cpp); its SSL part is compiled
// here, in the one file that uses it.
#include <boost/asio/ssl/impl/src.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "tosk_daemon/net/relay/link.h"
#include "tosk_rt/on_strand.h"

namespace tosk_daemon::net::relay {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using tosk_protocol::Result;
using tosk_protocol::Status;

Error ws_error(std::string_view code, const boost::system::error_code& ec) { return Error(std::string(code), ec.message()); }

// One connection, shared by its write half and its read half.
template <class Stream>
struct Conn {
  template <class... Args>
  explicit Conn(Strand s, Args&&... args) : strand(s), ws(std::forward<Args>(args)...) {}

  // On the strand.
  void shut() {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  Strand strand;
  websocket::stream<Stream> ws;
  beast::flat_buffer buf;
  std::atomic<bool> aborted{false};
  bool dialed = false;  // on the strand: the limit no longer applies
  std::atomic<std::uint64_t> pongs{0};  // answers to our pings, counted by reads
};

using PlainConn = Conn<beast::tcp_stream>;
using TlsConn = Conn<beast::ssl_stream<beast::tcp_stream>>;

template <class C>
rt::Task<Status> write_on_strand(std::shared_ptr<C> c, Bytes frame) {
  c->ws.binary(true);
  auto [ec, n] = co_await c->ws.async_write(asio::buffer(frame), rt::use_tuple);
  if (ec) co_return std::unexpected(ws_error("ws_send", ec));
  co_return Status{};
}

template <class C>
rt::Task<Status> ping_on_strand(std::shared_ptr<C> c) {
  auto [ec] = co_await c->ws.async_ping({}, rt::use_tuple);
  if (ec) co_return std::unexpected(ws_error("ws_ping", ec));
  co_return Status{};
}

template <class C>
rt::Task<Result<ReadItem>> read_on_strand(std::shared_ptr<C> c) {
  c->buf.clear();
  auto [ec, n] = co_await c->ws.async_read(c->buf, rt::use_tuple);
  if (ec == websocket::error::closed || ec == asio::error::eof || ec == http::error::end_of_stream) {
    co_return ReadItem{ReadItem::Kind::closed, {}};
  }
  if (ec) co_return tosk_protocol::fail("ws_read", fmt::format("ws read error: {}", ec.message()));
  if (!c->ws.got_binary()) co_return ReadItem{ReadItem::Kind::other, {}};
  const auto data = c->buf.data();
  const auto* p = static_cast<const std::uint8_t*>(data.data());
  co_return ReadItem{ReadItem::Kind::binary, Bytes(p, p + data.size())};
}

template <class C>
class WsSink final : public RelaySink {
 public:
  explicit WsSink(std::shared_ptr<C> c) : c_(std::move(c)) {}
  rt::Task<Status> send_binary(Bytes frame) override {
    auto op = rt::on_strand(c_->strand, write_on_strand(c_, std::move(frame)));
    co_return co_await std::move(op);
  }
  rt::Task<Status> send_ping() override {
    auto op = rt::on_strand(c_->strand, ping_on_strand(c_));
    co_return co_await std::move(op);
  }

 private:
  std::shared_ptr<C> c_;
};

template <class C>
class WsReader final : public RelayReader {
 public:
  explicit WsReader(std::shared_ptr<C> c) : c_(std::move(c)) {}
  ~WsReader() override { close(); }
  rt::Task<Result<ReadItem>> read() override {
    auto op = rt::on_strand(c_->strand, read_on_strand(c_));
    co_return co_await std::move(op);
  }
  void close() override {
    asio::post(c_->strand, [c = c_] { c->shut(); });
  }
  std::optional<std::uint64_t> pongs_received() const override { return c_->pongs.load(); }

 private:
  std::shared_ptr<C> c_;
};

// The parts of a dial that differ between ws and wss.
rt::Task<beast::error_code> secure(PlainConn&, const RelayEndpoint&) { co_return beast::error_code{}; }

rt::Task<beast::error_code> secure(TlsConn& c, const RelayEndpoint& where) {
  auto& tls = c.ws.next_layer();
  // SNI carries names only; an IP literal is checked against IP entries.
  beast::error_code ec;
  asio::ip::make_address(where.host, ec);
  if (ec && !SSL_set_tlsext_host_name(tls.native_handle(), where.host.c_str())) {
    co_return beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
  }
  tls.set_verify_mode(ssl::verify_peer);
  tls.set_verify_callback(ssl::host_name_verification(where.host));
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, rt::use_tuple);
  co_return hec;
}

template <class C>
rt::Task<std::expected<Dialed, DialError>> dial_on_strand(std::shared_ptr<C> c, RelayEndpoint where,
                                                           std::string user_agent) {
  auto fail = [](Error e) { return std::unexpected(DialError{std::move(e), std::nullopt}); };
  tcp::resolver resolver(c->strand);
  auto [rec, found] = co_await resolver.async_resolve(where.host, std::to_string(where.port), rt::use_tuple);
  if (c->aborted) co_return fail(Error("timeout", "dial timed out"));
  if (rec) co_return fail(ws_error("dns", rec));

  // Each socket is opened here rather than by Asio, which opens without
  // close-on-exec: a process the daemon starts must not inherit the link.
  auto& tcp_layer = beast::get_lowest_layer(c->ws);
  beast::error_code cec = asio::error::host_not_found;
  for (const auto& entry : found) {
    const tcp::endpoint ep = entry.endpoint();
    beast::error_code ignored;
    tcp_layer.socket().close(ignored);
    const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      cec = beast::error_code(errno, boost::system::system_category());
      continue;
    }
    tcp_layer.socket().assign(ep.protocol(), fd, cec);
    if (cec) {
      ::close(fd);
      continue;
    }
    auto [attempt] = co_await tcp_layer.async_connect(ep, rt::use_tuple);
    cec = attempt;
    if (c->aborted || !cec) break;
  }
  if (c->aborted) co_return fail(Error("timeout", "dial timed out"));
  if (cec) co_return fail(ws_error("connect", cec));

  const beast::error_code tec = co_await secure(*c, where);
  if (c->aborted) co_return fail(Error("timeout", "dial timed out"));
  if (tec) co_return fail(ws_error("tls", tec));

  c->ws.set_option(websocket::stream_base::decorator(
      [ua = std::move(user_agent)](websocket::request_type& req) { req.set(http::field::user_agent, ua); }));
  c->ws.read_message_max(read_limit);
  websocket::response_type res;
  auto [hec] = co_await c->ws.async_handshake(res, where.host_header, where.target, rt::use_tuple);
  if (c->aborted) co_return fail(Error("timeout", "dial timed out"));
  if (hec == websocket::error::upgrade_declined) {
    RelayRefused r = refusal(static_cast<std::uint16_t>(res.result_int()), res.body());
    Error e("relay_refused", r.message);
    co_return std::unexpected(DialError{std::move(e), std::move(r)});
  }
  if (hec) co_return fail(ws_error("websocket", hec));
  // Reads see control frames; the callback lives in the stream the
  // connection owns, so a plain pointer back to it cannot outlive it.
  c->ws.control_callback([conn = c.get()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) conn->pongs.fetch_add(1, std::memory_order_relaxed);
  });
  c->dialed = true;
  co_return Dialed{std::make_unique<WsSink<C>>(c), std::make_unique<WsReader<C>>(c)};
}

// Runs the dial on the connection's strand, closing the socket when `limit`
// passes first: every step then ends with an error.
template <class C>
rt::Task<std::expected<Dialed, DialError>> dial_with_limit(std::shared_ptr<C> c, RelayEndpoint where,
                                                            std::string ua,
                                                            std::chrono::steady_clock::duration limit) {
  auto timer = std::make_shared<asio::steady_timer>(c->strand, limit);
  timer->async_wait([c](beast::error_code ec) {
    if (ec || c->dialed) return;
    c->aborted = true;
    c->shut();
  });
  auto op = rt::on_strand(c->strand, dial_on_strand(c, std::move(where), std::move(ua)));
  auto out = co_await std::move(op);
  asio::post(c->strand, [timer] { timer->cancel(); });
  co_return out;
}

class WebSocketDialer final : public Dialer {
 public:
  WebSocketDialer(rt::Executor ex, std::chrono::steady_clock::duration limit) : ex_(std::move(ex)), limit_(limit) {}

  rt::Task<std::expected<Dialed, DialError>> dial(RelayEndpoint where, std::string user_agent) override {
    Strand strand = asio::make_strand(ex_);
    if (!where.secure) {
      auto c = std::make_shared<PlainConn>(strand, strand);
      auto op = dial_with_limit(std::move(c), std::move(where), std::move(user_agent), limit_);
      co_return co_await std::move(op);
    }
    // A fresh context per dial: the roots are read at each attempt, so a
    // changed SSL_CERT_FILE counts from the next reconnect on.
    ssl::context ctx(ssl::context::tls_client);
    beast::error_code ec;
    ctx.set_default_verify_paths(ec);
    if (ec) co_return std::unexpected(DialError{ws_error("tls", ec), std::nullopt});
    auto c = std::make_shared<TlsConn>(strand, strand, ctx);
    auto op = dial_with_limit(std::move(c), std::move(where), std::move(user_agent), limit_);
    co_return co_await std::move(op);
  }

 private:
  rt::Executor ex_;
  std::chrono::steady_clock::duration limit_;
};

}  // namespace

std::shared_ptr<Dialer> websocket_dialer(rt::Executor ex, std::chrono::steady_clock::duration limit) {
  return std::make_shared<WebSocketDialer>(std::move(ex), limit);
}

}  // namespace tosk_daemon::net::relay
