/*
 * Decides which port the cockpit uses and whether an HTTP request may reach it. Every request
 * passes require_local_host and require_same_origin, and API requests also pass require_token.
 * Each check returns none to let the request on, or the refusal reply to send. The port comes from
 * TOSK_HTTP_PORT; the token comes from 32 random bytes.
 */
#include "tosk_daemon/http/auth.h"

#include <charconv>

#include "tosk_config/env.h"
#include "tosk_daemon/http/reply.h"
#include "tosk_protocol/crypto/blake3.h"
#include "tosk_protocol/crypto/random.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::http {

namespace log = tosk_protocol::log;

namespace {

std::string_view trim_space(std::string_view s) {
  const auto* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<std::uint16_t> parse_port(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // One optional '+', then a digit is required, so "-1" and "" fail; from_chars then rejects
  // trailing text such as "80x" and any value above 65535.
  if (t.empty() || t.front() < '0' || t.front() > '9') return std::nullopt;
  std::uint16_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::uint16_t> resolve_port_from(const std::optional<std::string>& value) {
  // Unset uses default_port and " 8080 " gives 8080. Unparsable text logs a warning and disables
  // the cockpit; "0" disables it silently.
  if (!value) return default_port;
  auto port = parse_port(trim_space(*value));
  if (!port) {
    log::warn("TOSK_HTTP_PORT is not a port; web cockpit disabled", {{"value", *value}});
    return std::nullopt;
  }
  if (*port == 0) return std::nullopt;
  return port;
}

std::optional<std::uint16_t> resolve_port() { return resolve_port_from(tosk_config::Env::process().get("TOSK_HTTP_PORT")); }

namespace auth {

std::string new_token() {
  auto bytes = tosk_protocol::crypto::random_array<32>();
  // 32 bytes give a 64-character hex token.
  return tosk_protocol::hex::encode(bytes);
}

bool host_allowed(std::string_view host, std::uint16_t port) {
  // The whole value is read: a name, then nothing or ":" and the port, so
  // "localhost:1@evil.example" or "localhost:80" names some other server.
  std::string_view name = host;
  std::string_view rest;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // A bracketed IPv6 name keeps its brackets: "[::1]:8080" gives name "[::1]" and rest ":8080".
    name = host.substr(0, close + 1);
    rest = host.substr(close + 1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    rest = host.substr(colon);
  }
  if (name != "127.0.0.1" && name != "localhost" && name != "[::1]") return false;
  // A name with no port after it is accepted.
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  rest.remove_prefix(1);
  // Digits only, so "+80" or " 80" after the colon fail, while "080" still equals 80.
  if (rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::uint16_t given = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), given);
  return ec == std::errc{} && end == rest.data() + rest.size() && given == port;
}

std::string header_text(const std::optional<std::string>& value) {
  if (!value) return {};
  for (unsigned char c : *value) {
    // Any control byte but tab, or any byte above '~', turns the whole value into empty text,
    // which then fails the checks like a wrong header.
    if (c != '\t' && (c < 32 || c > 126)) return {};
  }
  return *value;
}

std::optional<Reply> require_local_host(const Request& req, std::uint16_t port) {
  if (host_allowed(header_text(req.host), port)) return std::nullopt;
  return plain(403, "forbidden host");
}

// A page of another origin (a rebinding name, another local port) must not
// drive the cockpit through the user's browser; browsers send Origin on
// every cross-origin request and on same-origin POSTs.
std::optional<Reply> require_same_origin(const Request& req) {
  if (!req.origin) return std::nullopt;
  if (header_text(req.origin) == "http://" + header_text(req.host)) return std::nullopt;
  return plain(403, "forbidden origin");
}

std::optional<Reply> require_token(std::string_view token, const Request& req) {
  const std::string given = header_text(req.token);
  // Digests of equal length: the comparison tells nothing about a prefix.
  const auto a = tosk_protocol::crypto::blake3(tosk_protocol::as_bytes(given));
  const auto b = tosk_protocol::crypto::blake3(tosk_protocol::as_bytes(token));
  // A missing header reaches this comparison as empty text; any mismatch gets a 401 JSON error
  // naming the header.
  if (a == b) return std::nullopt;
  return bridge::error_response(401, "unauthorized", std::string_view("missing or invalid X-Tosk-Token"));
}

}  // namespace auth
}  // namespace tosk_daemon::http
