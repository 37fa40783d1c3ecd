#include "server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "ops/bound_keys.h"
#include "ops/sealed_floods.h"
#include "release.h"
#include "tls.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/compress.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/time.h"
#include "world.h"

namespace tosk_standin {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
template <class T = void>
using Task = asio::awaitable<T>;
// Awaited operations return their error code in a tuple instead of throwing, so each loop checks
// `ec` itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using tosk_protocol::Bytes;

void emit(const Json& j) {
  // Writes compact one-line JSON. Invalid UTF-8 is replaced instead of throwing, so any string a
  // client sends can be logged.
  const std::string line = j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed after each line, so each event is visible as soon as it is written, even when stdout
  // is a pipe.
  std::fflush(stdout);
}

// {"kind":{...}} or "kind" as the codec writes a tagged union: the kind and
// its fields apart. Built as a tree, never as text parsed again: hundreds of
// whois answers padded with tens of thousands of keys pass through here.
// Bulk fields (a sealed file, a padded key list) of a message of more than
// `bulky` bytes on the wire are left out of the report: the relay blocks on
// a line the test has not read yet, so a line must fit the pipe.
template <class Msg>
std::pair<std::string, Json> kind_and_fields(const Msg& msg, std::size_t wire_size) {
  constexpr std::size_t bulky = 8192;
  auto value = tosk_protocol::to_json_value(msg);
  // A message that cannot be converted is reported as kind "?" with null fields.
  if (!value) return {"?", Json(nullptr)};
  Json& j = *value;
  if (j.is_string()) return {j.get<std::string>(), Json::object()};
  if (j.is_object() && j.size() == 1) {
    Json fields = std::move(j.begin().value());
    if (wire_size > bulky && fields.is_object()) {
      for (auto& [name, field] : fields.items()) {
        // A long list is bulk without printing it first.
        const bool long_list = (field.is_array() || field.is_object()) && field.size() > 64;
        if (long_list || field.dump().size() > 1024) field = "<omitted>";
      }
    }
    return {j.begin().key(), std::move(fields)};
  }
  // Any other shape is passed through whole under kind "?".
  return {"?", std::move(j)};
}

Bytes to_bytes(const beast::flat_buffer& buf) {
  const auto data = buf.data();
  const auto* p = static_cast<const std::uint8_t*>(data.data());
  // Copies the readable bytes, because the caller consumes the buffer right after this call.
  return Bytes(p, p + data.size());
}

std::string header(const http::request<http::string_body>& req, std::string_view name) {
  // A missing header yields an empty string.
  return std::string(req[beast::string_view(name.data(), name.size())]);
}

Json headers_of(const http::request<http::string_body>& req) {
  Json out = Json::array();
  // Kept as ordered name/value pairs, so repeated headers and their order survive in the log.
  for (const auto& f : req) out.push_back(Json::array({std::string(f.name_string()), std::string(f.value())}));
  return out;
}

// One relay link's sending side, whatever the stream under it.
struct LinkBase {
  virtual ~LinkBase() = default;
  // `send` and `close` only queue work; the link's writer coroutine does the actual writes.
  virtual void send(Bytes frame) = 0;
  virtual void close() = 0;
  // Passed to the World on every envelope. The nick and device that the sign-in handlers set there
  // are read back here to route pushes.
  LinkInfo info;
};

// An HTTP route: request in, response out. Later tests add routes.
using Route = std::function<http::response<http::string_body>(const http::request<http::string_body>&)>;

class Server {
 public:
  // Duplicates fd 0, so the descriptor object owns its own copy and closing it leaves the
  // process's stdin open.
  explicit Server(asio::io_context& io) : io_(io), acceptor_(io), stdin_(io, ::dup(0)) {}

  bool start(const Options& opts) {
    // Cohort members from the options seed the world before any link connects.
    for (const auto& [id, nicks] : opts.cohorts) world_.cohorts[id].allowed.insert(nicks.begin(), nicks.end());
    if (opts.tls_dir) {
      auto pki = make_test_pki(*opts.tls_dir, opts.tls_names);
      // If the test PKI cannot be made, startup fails. Otherwise its leaf certificate and key
      // serve every TLS connection.
      if (!pki) {
        std::fprintf(stderr, "tls: %s\n", pki.error().message().c_str());
        return false;
      }
      tls_.emplace(ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(pki->leaf_pem));
      tls_->use_private_key(asio::buffer(pki->key_pem), ssl::context::pem);
    }
    boost::system::error_code ec;
    // A bad listen address is reported, not thrown.
    const tcp::endpoint ep(asio::ip::make_address(opts.listen, ec), opts.port);
    if (ec) {
      std::fprintf(stderr, "bad listen address %s\n", opts.listen.c_str());
      return false;
    }
    acceptor_.open(ep.protocol(), ec);
    // Each step runs only if the one before it succeeded, so the first error is the one reported.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::fprintf(stderr, "listen: %s\n", ec.message().c_str());
      return false;
    }
    const auto local = acceptor_.local_endpoint();
    // Prints the port actually bound, which differs from `opts.port` when that is 0.
    std::printf("listening %s:%u\n", local.address().to_string().c_str(), local.port());
    std::fflush(stdout);
    // Both loops run on the one io_context, so all state below is touched from a single thread.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    asio::co_spawn(io_, control_loop(), asio::detached);
    return true;
  }

 private:
  template <class Stream>
  struct Link final : LinkBase {
    // The writer sleeps on `wake` until `send`, `close` or the reader cancels it.
    Link(Stream s, asio::any_io_executor ex) : ws(std::move(s)), wake(ex) {}
    void send(Bytes frame) override {
      out.emplace_back(std::move(frame));
      // A frame queued while the writer is mid-write is still sent, because the writer drains the
      // queue before it waits again.
      wake.cancel();
    }
    void close() override {
      // Frames already queued are written before the close frame.
      closing = true;
      wake.cancel();
    }
    websocket::stream<Stream> ws;
    asio::steady_timer wake;
    std::deque<Bytes> out;
    bool closing = false;
    // Set by the reader once the peer is gone; the writer then stops without a close handshake.
    bool done = false;
  };

  Task<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(use_tuple);
      // An accept error ends the loop for good, and no new connections are accepted after it.
      if (ec) co_return;
      if (tls_) {
        asio::co_spawn(io_, serve_tls(beast::tcp_stream(std::move(sock))), asio::detached);
      } else {
        asio::co_spawn(io_, serve(beast::tcp_stream(std::move(sock))), asio::detached);
      }
    }
  }

  Task<void> serve_tls(beast::tcp_stream tcp_stream) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *tls_);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
    if (ec) {
      // A failed handshake is logged and the connection is dropped.
      emit({{"ev", "tls_error"}, {"error", ec.message()}});
      co_return;
    }
    co_await serve(std::move(stream));
  }

  template <class Stream>
  Task<void> serve(Stream stream) {
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      // `buf` lives across requests, so bytes of a pipelined next request are not lost.
      auto [ec, n] = co_await http::async_read(stream, buf, req, use_tuple);
      if (ec) co_return;
      const std::string path(req.target());
      // Only these two paths upgrade. An upgrade request for any other path is answered as plain
      // HTTP.
      if (websocket::is_upgrade(req) && (path == "/ws" || path == "/echo")) {
        emit({{"ev", "upgrade"}, {"path", path}, {"user_agent", std::string(req[http::field::user_agent])}});
        if (path == "/echo") {
          co_await echo(std::move(stream), std::move(req));
        } else {
          co_await relay_link(std::move(stream), std::move(req));
        }
        // Once a websocket session ends, the connection is not reused for HTTP.
        co_return;
      }
      emit({{"ev", "http"},
            {"method", std::string(req.method_string())},
            {"path", path},
            {"headers", headers_of(req)},
            {"body", req.body()}});
      http::response<http::string_body> res;
      // Order of precedence: the release site, then fixed routes, then the board signature check,
      // then scripted answers, then 404.
      if (auto rel = release_.answer(path, acceptor_.local_endpoint().port())) {
        if (rel->stall) {
          // Headers never come: hold the connection until the client gives up.
          char byte;
          (void)co_await stream.async_read_some(asio::buffer(&byte, 1), use_tuple);
          co_return;
        }
        res.result(rel->status);
        res.body() = std::move(rel->body);
        if (rel->location) res.set(http::field::location, *rel->location);
      } else if (auto it = routes_.find(path); it != routes_.end()) {
        res = it->second(req);
      } else if (req.method() == http::verb::post && path.starts_with("/bbs") &&
                 !bound_.verifies(path, header(req, "x-tosk-nick"), header(req, "x-tosk-ts"),
                                  header(req, "x-tosk-nonce"), header(req, "x-tosk-sig"), req.body())) {
        // Reached for a POST under /bbs whose nick, timestamp, nonce and signature headers fail
        // `bound_.verifies` against the body. Such a request is refused before any scripted
        // answer.
        res.result(http::status::unauthorized);
        res.body() = R"({"error":"no bound key"})";
      } else if (auto ans = answers_.find(std::string(req.method_string()) + " " + path); ans != answers_.end()) {
        // Only a 200 binds: another 2xx lets a test script a relay that
        // acknowledges the bind yet still refuses the key.
        if (path == "/nick/bind" && ans->second.first == 200) bound_.bind(req.body());
        res.result(ans->second.first);
        res.body() = ans->second.second;
        // The content type is set only when there is a body.
        if (!res.body().empty()) res.set(http::field::content_type, "application/json");
        // A redirect points back at the same route: a client that follows
        // it shows up as a second request.
        if (ans->second.first >= 300 && ans->second.first < 400) res.set(http::field::location, path);
      } else {
        res.result(http::status::not_found);
        res.body() = "not found";
      }
      res.version(req.version());
      // Mirrors the client's HTTP version and keep-alive, and `prepare_payload` sets
      // Content-Length from the body.
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
      // A write error, or an exchange without keep-alive, ends the connection.
      if (wec || !res.keep_alive()) co_return;
    }
  }

  template <class Stream>
  Task<void> echo(Stream stream, http::request<http::string_body> req) {
    websocket::stream<Stream> ws(std::move(stream));
    // A message over 4 MiB fails the read and ends the session.
    ws.read_message_max(4 << 20);
    auto [ec] = co_await ws.async_accept(req, use_tuple);
    if (ec) co_return;
    beast::flat_buffer buf;
    for (;;) {
      auto [rec, n] = co_await ws.async_read(buf, use_tuple);
      if (rec) co_return;
      // Replies with the frame type the client used.
      ws.binary(ws.got_binary());
      auto [wec, wn] = co_await ws.async_write(buf.data(), use_tuple);
      if (wec) co_return;
      // Clears the buffer so the next message is not appended to this one.
      buf.consume(buf.size());
    }
  }

  template <class Stream>
  Task<void> relay_link(Stream stream, http::request<http::string_body> req) {
    if (stall_) {
      // Never answer: hold the connection until the client gives up.
      char byte;
      (void)co_await stream.async_read_some(asio::buffer(&byte, 1), use_tuple);
      co_return;
    }
    // A scripted refusal answers the upgrade with a plain HTTP status and body and then closes, so
    // the websocket handshake never completes.
    if (refuse_) {
      http::response<http::string_body> res;
      res.result(static_cast<unsigned>(refuse_->first));
      res.version(req.version());
      res.body() = refuse_->second;
      res.keep_alive(false);
      res.prepare_payload();
      (void)co_await http::async_write(stream, res, use_tuple);
      co_return;
    }
    auto link = std::make_shared<Link<Stream>>(std::move(stream), io_.get_executor());
    // Link ids start at 1 and count up; a closed link's id is not handed out again.
    link->info.id = next_link_++;
    link->ws.read_message_max(4 << 20);
    // Ping frames from the client are logged as events. The callback is stored on the link's own
    // stream and reaches the link through a raw pointer.
    link->ws.control_callback([this, raw = link.get()](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) emit(link_event("ping", raw->info));
    });
    auto [ec] = co_await link->ws.async_accept(req, use_tuple);
    if (ec) co_return;
    // A link is registered only after the handshake, so pushes and control lines never reach a
    // link that is still upgrading.
    links_[link->info.id] = link;
    emit(link_event("link_open", link->info));
    // The writer holds its own shared_ptr, which keeps the link alive after it leaves `links_`.
    asio::co_spawn(io_, writer(link), asio::detached);
    beast::flat_buffer buf;
    for (;;) {
      auto [rec, n] = co_await link->ws.async_read(buf, use_tuple);
      if (rec) break;
      // Text frames are read and dropped; only binary frames reach the protocol.
      if (link->ws.got_binary()) on_frame(*link, to_bytes(buf));
      buf.consume(buf.size());
    }
    // Teardown order: unregister the link, tell the world, deliver whatever pushes that queued to
    // the remaining links, then stop the writer.
    links_.erase(link->info.id);
    world_.link_closed(link->info, tosk_protocol::now_secs());
    send_pushes();
    emit(link_event("link_closed", link->info));
    // Setting `done` and cancelling the timer wakes a waiting writer, which then exits without
    // sending a close frame.
    link->done = true;
    link->wake.cancel();
  }

  template <class Stream>
  static Task<void> writer(std::shared_ptr<Link<Stream>> link) {
    for (;;) {
      while (!link->out.empty()) {
        Bytes frame = std::move(link->out.front());
        link->out.pop_front();
        // Every relay frame goes out as binary.
        link->ws.binary(true);
        auto [ec, n] = co_await link->ws.async_write(asio::buffer(frame), use_tuple);
        if (ec) co_return;
      }
      if (link->closing) {
        (void)co_await link->ws.async_close(websocket::close_code::normal, use_tuple);
        co_return;
      }
      if (link->done) co_return;
      // Waits with no deadline; only a cancel ends the wait.
      link->wake.expires_at(asio::steady_timer::time_point::max());
      (void)co_await link->wake.async_wait(use_tuple);
    }
  }

  static Json link_event(const char* ev, const LinkInfo& info) {
    Json j{{"ev", ev}, {"link", info.id}};
    // The nick is included only once the link has signed in.
    if (info.nick) j["nick"] = *info.nick;
    return j;
  }

  void on_frame(LinkBase& link, const Bytes& frame) {
    // A frame that fails to unframe or decode is logged and ignored, and the link stays open.
    auto payload = tosk_protocol::compress::unframe(frame);
    if (!payload) {
      emit({{"ev", "bad_frame"}, {"link", link.info.id}, {"error", payload.error().display()}});
      return;
    }
    auto env = tosk_protocol::decode<tosk_protocol::signaling::ClientEnvelope>(*payload);
    if (!env) {
      emit({{"ev", "bad_frame"}, {"link", link.info.id}, {"error", tosk_protocol::display(env.error())}});
      return;
    }
    // Sized by the unframed payload, which decides whether bulk fields are left out of the log.
    auto [kind, fields] = kind_and_fields(env->msg, payload->size());
    Json ev = link_event("envelope", link.info);
    ev["op"] = env->op ? Json(env->op->value) : Json(nullptr);
    ev["kind"] = kind;
    ev["fields"] = std::move(fields);
    emit(ev);
    // Replies go only to this link, in order, before any pushes the handling queued for other
    // links.
    for (auto& reply : world_.handle(link.info, *env)) send_msg(link, reply);
    send_pushes();
    report_played();
  }

  // What the devices the stand-in plays did: the test reads these lines.
  void report_played() {
    // Notes are taken out of the world, so each one is reported once.
    for (const auto& n : world_.take_played_notes()) {
      emit({{"ev", "played"},
            {"nick", n.nick},
            {"from", n.from},
            {"outcome", n.outcome},
            {"text", n.text},
            {"ts", n.ts},
            {"one_time_spent", n.one_time_spent},
            {"nonce", n.nonce}});
    }
  }

  // What the world has for other links (lobby lines, board pushes).
  void send_pushes() {
    for (auto& p : world_.take_pushes()) {
      for (auto* l : links_of(p.nick)) {
        // A push bound to a device goes only to links that said hello with that device. Any other
        // push goes to every link of the nick.
        if (!p.device || l->info.device == p.device) send_msg(*l, p.msg);
      }
    }
  }

  void send_msg(LinkBase& link, const ServerMsg& msg) {
    Bytes encoded = tosk_protocol::encode(msg);
    // The message is logged before it is framed.
    auto [kind, fields] = kind_and_fields(msg, encoded.size());
    Json ev = link_event("sent", link.info);
    ev["kind"] = kind;
    ev["fields"] = std::move(fields);
    emit(ev);
    Bytes framed;
    if (tosk_protocol::compress::frame(encoded, framed)) link.send(std::move(framed));
  }

  // The links signed in as `nick`.
  std::vector<LinkBase*> links_of(std::string_view nick) {
    std::vector<LinkBase*> out;
    for (auto& [id, l] : links_) {
      // Links that have not signed in never match.
      if (l->info.nick && *l->info.nick == nick) out.push_back(l.get());
    }
    return out;
  }

  Task<void> control_loop() {
    std::string pending;
    for (;;) {
      // `pending` may already hold the start of the next line, so only the first `n` bytes are
      // removed.
      auto [ec, n] = co_await asio::async_read_until(stdin_, asio::dynamic_buffer(pending), '\n', use_tuple);
      if (ec) break;
      // `n` counts the newline, so `n - 1` drops it; a trailing carriage return is stripped below.
      std::string line = pending.substr(0, n - 1);
      pending.erase(0, n);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::string error = control(line);
      // Every control line gets one answer event, either ok or with its error text.
      Json ans{{"ev", "control"}, {"line", line}, {"ok", error.empty()}};
      if (!error.empty()) ans["error"] = error;
      emit(ans);
    }
    // Standard input closed: the test that ran us is gone.
    io_.stop();
  }

  // Carries out one control line; the error text, or empty.
  std::string control(const std::string& line) {
    const auto sp = line.find(' ');
    const std::string cmd = line.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    // "refuse 503 busy" sets status 503 with body "busy", and "refuse off" clears the refusal.
    if (cmd == "refuse") {
      if (rest == "off") {
        refuse_.reset();
        return {};
      }
      const auto sp2 = rest.find(' ');
      const std::string code = rest.substr(0, sp2);
      int status = 0;
      try {
        status = std::stoi(code);
      } catch (...) {
        return "bad status";
      }
      // Any value from 100 to 999 is accepted, not only registered HTTP codes.
      if (status < 100 || status > 999) return "bad status";
      refuse_.emplace(status, sp2 == std::string::npos ? "" : rest.substr(sp2 + 1));
      return {};
    }
    if (cmd == "release") return release_.control(rest);
    if (cmd == "answer") return set_answer(rest);
    if (cmd == "stall") {
      if (rest != "on" && rest != "off") return "stall on|off";
      // Affects only new relay upgrades; links already open keep working.
      stall_ = rest == "on";
      return {};
    }
    if (cmd == "ignore") {
      if (rest.empty()) return "ignore <kind>";
      world_.ignored.insert(rest);
      return {};
    }
    if (cmd == "unignore") {
      if (rest.empty()) return "unignore <kind>";
      world_.ignored.erase(rest);
      return {};
    }
    if (cmd == "close") {
      // Asks each open link's writer to send a normal close once its queue is drained.
      for (auto& [id, l] : links_) l->close();
      return {};
    }
    if (cmd == "push" || cmd == "push-raw") {
      const auto sp2 = rest.find(' ');
      if (sp2 == std::string::npos) return cmd + " <nick> <hex>";
      auto bytes = tosk_protocol::hex::decode_vec(rest.substr(sp2 + 1));
      if (!bytes) return "bad hex";
      Bytes out;
      // "push" wraps the hex bytes in the codec's framing, while "push-raw" sends them exactly as
      // given.
      if (cmd == "push") {
        if (!tosk_protocol::compress::frame(*bytes, out)) return "too large";
      } else {
        out = std::move(*bytes);
      }
      auto targets = links_of(rest.substr(0, sp2));
      if (targets.empty()) return "no link for that nick";
      // Every link of the nick gets the same bytes.
      for (auto* l : targets) l->send(out);
      return {};
    }
    if (cmd == "flood") return flood(rest);
    // Any other command goes to the world. A non-null result means the world handled it, and any
    // pushes it queued are delivered at once.
    if (auto r = world_.control(cmd, rest)) {
      send_pushes();
      return *r;
    }
    return "unknown control line";
  }

  // "flood <nick> <count> <kind> [<arg>]": a hostile relay's unasked pushes
  // to every link of <nick>, one per i below <count>. Kinds:
  //   whois         a whois answer for "flood-<i>" with a key of its own;
  //   hello-ack     a sign-in acknowledgement;
  //   devices-of N  a whois answer for N listing a new key, then key <arg2>
  //                 when given, the two in turns first;
  //   offer-fresh P a tunnel offer from "<P><i>";
  //   offer-from N  a tunnel offer from N;
  //   rendezvous    a roster for a room of its own, naming "flood-<i>";
  //   and the sealed kinds of ops/sealed_floods.h.
  // Logged once, not per message: the test reads every line.
  std::string flood(const std::string& rest) {
    std::istringstream in(rest);
    std::string nick, kind, arg, arg2;
    std::size_t count = 0;
    in >> nick >> count >> kind >> arg >> arg2;
    static const std::set<std::string> kinds{"whois", "hello-ack", "devices-of", "offer-fresh", "offer-from",
                                             "rendezvous"};
    const bool sealed = ops::is_sealed_flood(kind);
    const bool wants_arg = kind == "devices-of" || kind == "offer-from" || kind == "offer-fresh" ||
                           (sealed && ops::sealed_flood_wants_arg(kind));
    // `wants_arg == arg.empty()` refuses both a missing required argument and an extra argument
    // where none is taken.
    if (nick.empty() || count == 0 || !(kinds.contains(kind) || sealed) || wants_arg == arg.empty()) {
      return "flood <nick> <count> whois|hello-ack|devices-of <nick> [<hex key>]|offer-fresh <prefix>|offer-from <nick>|"
             "rendezvous|junk-casts|filler-dms <nick>|junk-dms <nick>";
    }
    if (sealed) return sealed_flood(nick, count, kind, arg);
    std::optional<PeerKey> also;
    if (!arg2.empty()) {
      auto parsed = PeerKey::from_hex(arg2);
      if (!parsed) return "bad key";
      also = *parsed;
    }
    auto targets = links_of(nick);
    if (targets.empty()) return "no link for that nick";
    namespace srv = tosk_protocol::signaling::server;
    using tosk_protocol::Nick;
    for (std::size_t i = 0; i < count; ++i) {
      PeerKey key{};
      // Key i carries i+1 in its first eight bytes, so i=0 gives byte 0 = 1 and every key in the
      // flood differs.
      for (std::size_t b = 0; b < 8; ++b) key.bytes[b] = static_cast<std::uint8_t>((i + 1) >> (8 * b));
      key.bytes[31] = 0x5a;
      auto pushed = [&]() -> ServerMsg {
        if (kind == "hello-ack") return ServerMsg(srv::HelloAck{Nick::from_stored(nick)});
        if (kind == "offer-fresh" || kind == "offer-from") {
          // "offer-fresh p" sends offers from p0, p1 and so on, while offer-from repeats one
          // sender.
          const std::string from = kind == "offer-from" ? arg : arg + std::to_string(i);
          // The connection id comes from a server-wide counter, so offers stay distinct across
          // floods.
          tosk_protocol::Signal offer(tosk_protocol::signal_kind::Offer{next_offer_id_++, {}});
          return ServerMsg(srv::SignalRecv{Nick::from_stored(from), std::move(offer)});
        }
        if (kind == "rendezvous") {
          tosk_protocol::RendezvousHash room{};
          for (std::size_t b = 0; b < 8; ++b) room.bytes[b] = static_cast<std::uint8_t>((i + 1) >> (8 * b));
          room.bytes[15] = 0xa5;
          std::vector<tosk_protocol::PeerRecord> peers{
              {Nick::from_stored("flood-" + std::to_string(i)), key, static_cast<std::int64_t>(i)}};
          return ServerMsg(srv::RendezvousPeers{std::nullopt, room, std::move(peers)});
        }
        // The remaining kinds, whois and devices-of, build a whois answer.
        srv::WhoisResult r;
        r.nick = Nick::from_stored(kind == "devices-of" ? arg : "flood-" + std::to_string(i));
        r.last_seen = tosk_protocol::LastSeen(tosk_protocol::LastSeenNever{});
        r.peer_key = key;
        r.device_keys.push_back(key);
        // With a second key, even i puts it last and odd i puts it first: i=0 gives [new, also]
        // and i=1 gives [also, new].
        if (also) r.device_keys.insert(i % 2 == 0 ? r.device_keys.end() : r.device_keys.begin(), *also);
        return ServerMsg(std::move(r));
      };
      const ServerMsg msg = pushed();
      Bytes framed;
      // A frame that cannot be built stops the flood midway; messages already queued stay queued.
      if (!tosk_protocol::compress::frame(tosk_protocol::encode(msg), framed)) return "too large";
      for (auto* l : targets) l->send(framed);
    }
    emit({{"ev", "flooded"}, {"nick", nick}, {"count", count}, {"kind", kind}});
    return {};
  }

  // Sealed floods go to each link's own device, sealed for it alone.
  std::string sealed_flood(const std::string& nick, std::size_t count, const std::string& kind,
                           const std::string& arg) {
    const ops::SealedFlood flood(kind, arg);
    auto targets = links_of(nick);
    if (targets.empty()) return "no link for that nick";
    for (auto* l : targets) {
      // Every link is checked before any send, so a refusal here sends nothing.
      if (!l->info.device) return "a link of that nick said no hello";
    }
    for (std::size_t i = 0; i < count; ++i) {
      for (auto* l : targets) {
        // Each message is built separately for each link, from that link's device key.
        auto msg = flood.push(i, nick, *l->info.device);
        if (!msg) return "sealing failed";
        Bytes framed;
        if (!tosk_protocol::compress::frame(tosk_protocol::encode(*msg), framed)) return "too large";
        l->send(std::move(framed));
      }
    }
    emit({{"ev", "flooded"}, {"nick", nick}, {"count", count}, {"kind", kind}});
    return {};
  }

  // "answer METHOD PATH STATUS [BODY]": the reply of one of the relay's
  // HTTPS routes from now on; the body is the rest of the line, as is.
  std::string set_answer(const std::string& rest) {
    std::istringstream in(rest);
    std::string method, path, status_text;
    in >> method >> path >> status_text;
    auto it = answers_.find(method + " " + path);
    if (it == answers_.end()) {
      // Cohort and board routes carry ids: any such path can be scripted.
      if (!path.starts_with("/cohorts/") && !path.starts_with("/bbs")) return "answer: unknown route";
      // A new scripted route starts as 404 with no body. It is overwritten below when the status
      // parses, and stays 404 when it does not.
      it = answers_.emplace(method + " " + path, std::pair<unsigned, std::string>{404, ""}).first;
    }
    unsigned status = 0;
    try {
      status = static_cast<unsigned>(std::stoul(status_text));
    } catch (...) {
      return "bad status";
    }
    if (status < 100 || status > 999) return "bad status";
    std::string body;
    std::getline(in, body);
    // Only the one space after the status is dropped; the rest of the body is kept verbatim.
    if (!body.empty() && body.front() == ' ') body.erase(0, 1);
    it->second = {status, std::move(body)};
    return {};
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  asio::posix::stream_descriptor stdin_;
  std::optional<ssl::context> tls_;
  World world_;
  // Open relay links by id. The map is ordered, so a nick's links receive pushes in id order.
  std::map<std::uint64_t, std::shared_ptr<LinkBase>> links_;
  std::uint64_t next_link_ = 1;
  // Status and body used to refuse upgrades, while set.
  std::optional<std::pair<int, std::string>> refuse_;
  bool stall_ = false;
  std::uint64_t next_offer_id_ = 1;  // flooded offers never repeat a conn id
  std::map<std::string, Route, std::less<>> routes_;  // empty for now
  // "METHOD PATH" -> status and body; an old relay's 404 until set.
  std::map<std::string, std::pair<unsigned, std::string>, std::less<>> answers_{
      {"POST /auth/signin/redeem", {404, ""}},
      {"GET /auth/nick/quiet", {404, ""}},
      {"POST /auth/nick/quiet", {404, ""}},
      {"POST /nick/bind", {200, "{}"}}};
  // Keys bound through /nick/bind, checked on board POSTs.
  BoundKeys bound_;
  ReleaseSite release_;
};

}  // namespace

int run_server(const Options& opts) {
  // Concurrency hint 1, with `run` called from this one thread.
  asio::io_context io(1);
  Server server(io);
  if (!server.start(opts)) return 1;
  // Returns once `control_loop` stops the context after stdin closes.
  io.run();
  return 0;
}

}  // namespace tosk_standin
