/*
 * Prepares and opens the relay WebSocket link. connect turns the relay URL into host, port, Host
 * header and request target, checks the client user-agent, dials, and then installs the new sink
 * in the shared RelayTx before returning the reader to the caller. The refusal helpers turn an
 * HTTP status and body into the error text. The supervisor searches that text for "relay refused
 * this client", and is_version_refusal picks out a 426 answer so the supervisor can try a
 * self-update.
 */
#include "tosk_daemon/net/relay/link.h"

#include <fmt/format.h>

#include <utility>

#include "tosk_config/url.h"
#include "tosk_platform/hex.h"
#include "tosk_protocol/codec/reader.h"
#include "tosk_protocol/log.h"
#include "tosk_protocol/signaling/client.h"

namespace tosk_daemon::net::relay {

namespace log = tosk_protocol::log;

namespace {

// Gives the standard phrase for each listed HTTP status and a fixed placeholder for any other
// code, so the display text is never empty.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace

// A 426 (Upgrade Required) refusal means the relay wants a newer client, which is the trigger the
// supervisor uses for self-update and the longer backoff cap.
bool is_version_refusal(const DialError& e) { return e.refused && e.refused->status == 426; }

std::string status_display(std::uint16_t status) { return fmt::format("{} {}", status, reason_phrase(status)); }

// For example, status 403 with body " banned\n" gives "relay refused this client (403 Forbidden):
// banned". A body that is empty, all whitespace or not valid UTF-8 shows only the status.
RelayRefused refusal(std::uint16_t status, std::string_view body) {
  // Trim only text that is UTF-8; anything else shows the status alone.
  const std::string_view text = tosk_protocol::valid_utf8(body) ? tosk_platform::hex::trim_space(body) : std::string_view{};
  if (text.empty()) return {status, fmt::format("relay refused this client ({})", status_display(status))};
  return {status, fmt::format("relay refused this client ({}): {}", status_display(status), text)};
}

tosk_protocol::Result<RelayEndpoint> relay_endpoint(std::string_view url) {
  auto fail = [](std::string why) {
    return std::unexpected(Error("invalid_url", std::move(why)).context("build relay WebSocket request"));
  };
  auto parsed = tosk_config::parse_url(url);
  if (!parsed) return std::unexpected(std::move(parsed.error()).context("build relay WebSocket request"));
  RelayEndpoint out;
  // An https:// relay URL names the same relay as wss://: the settings
  // accept it as secure and its HTTPS calls already go to that origin.
  if (parsed->scheme == "wss" || parsed->scheme == "https") {
    out.secure = true;
  } else if (parsed->scheme != "ws") {
    return fail(fmt::format("unsupported URL scheme {}", parsed->scheme));
  }
  if (parsed->host.empty()) return fail("empty host");
  out.host = parsed->host;
  out.port = parsed->port_or_default().value_or(out.secure ? 443 : 80);
  // A colon in the host can only come from an IPv6 literal, which needs brackets in the Host
  // header.
  const bool v6 = out.host.find(':') != std::string::npos;
  out.host_header = v6 ? "[" + out.host + "]" : out.host;
  // The port appears in the Host header only when the URL spells it out, so default ports are left
  // implicit.
  if (parsed->port) out.host_header += fmt::format(":{}", *parsed->port);
  out.target = parsed->path.empty() ? "/" : parsed->path;
  if (parsed->query) out.target += "?" + *parsed->query;
  return out;
}

// Rejects control bytes other than tab, and also DEL. Bytes of 128 and above pass, so UTF-8 text
// is allowed.
tosk_protocol::Status check_user_agent(std::string_view ua) {
  for (const unsigned char c : ua) {
    if ((c < 32 && c != '\t') || c == 127) {
      return std::unexpected(
          Error("invalid_header", "failed to parse header value").context("user-agent header value"));
    }
  }
  return {};
}

rt::Task<std::expected<std::unique_ptr<RelayReader>, DialError>> connect(std::string url, RelayTx& tx,
                                                                          Dialer& dialer) {
  auto where = relay_endpoint(url);
  // Failures before dialing never come from the relay, so they carry no refusal status.
  if (!where) co_return std::unexpected(DialError{std::move(where.error()), std::nullopt});
  std::string ua = tosk_protocol::signaling::client_user_agent();
  if (auto ok = check_user_agent(ua); !ok) co_return std::unexpected(DialError{std::move(ok.error()), std::nullopt});

  auto dialed = co_await dialer.dial(std::move(*where), std::move(ua));
  if (!dialed) {
    DialError err = std::move(dialed.error());
    err.error.context("WebSocket connect to relay");
    co_return std::unexpected(std::move(err));
  }
  log::info("relay link established");
  // The sink is swapped in before the reader is returned, so sends queued from now on go to the
  // new link and not the old one.
  co_await tx.replace(std::move(dialed->sink));
  co_return std::move(dialed->reader);
}

}  // namespace tosk_daemon::net::relay
