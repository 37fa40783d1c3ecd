#include "tosk_config/url.h"

#include <fmt/format.h>

namespace tosk_config {

namespace {

using tosk_protocol::Error;

std::unexpected<Error> bad(std::string_view why) { return std::unexpected(Error("invalid_url", std::string(why))); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII-only, so bytes above 0x7f pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only these four schemes have a default; any other scheme keeps whatever port was written and
// reports none from port_or_default.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "wss" || scheme == "https") return 443;
  if (scheme == "ws" || scheme == "http") return 80;
  return std::nullopt;
}

// Leading and trailing controls and spaces go; tabs and line breaks inside
// are dropped, as browsers do.
std::string clean(std::string_view s) {
  // Every byte up to 0x20 counts, so the other C0 controls are trimmed at the ends but kept in the
  // middle unless they are tab, LF or CR.
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!s.empty() && is_c0_or_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_c0_or_space(s.back())) s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

std::string percent_encode(std::string_view s) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // '%' is left as it is, so existing escapes pass through once rather than turning into %25; a
    // space becomes %20 and byte 0xe9 becomes %E9.
    if (c <= 0x20 || c >= 0x7f || ch == '"' || ch == '<' || ch == '>' || ch == '`' || ch == '{' || ch == '}') {
      fmt::format_to(std::back_inserter(out), "%{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

bool forbidden_host_char(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  // Any control, space or non-ASCII byte is refused, so a domain host must be plain ASCII.
  if (c <= 0x20 || c >= 0x7f) return true;
  switch (ch) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port) return port;
  return default_port(scheme);
}

std::string Url::serialize() const {
  std::string out = scheme;
  out += "://";
  if (!userinfo.empty()) {
    out += userinfo;
    out += '@';
  }
  // A domain host cannot hold ':', so a colon means the host came from brackets and it gets its
  // brackets back.
  if (host.find(':') != std::string::npos) out += fmt::format("[{}]", host);
  else out += host;
  if (port) out += fmt::format(":{}", *port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

tosk_protocol::Result<Url> parse_url(std::string_view input) {
  const std::string text = clean(input);
  std::string_view s = text;

  const auto sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0 || !is_alpha(s[0])) return bad("relative URL without a base");
  Url url;
  for (char c : s.substr(0, sep)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return bad("relative URL without a base");
    url.scheme.push_back(lower(c));
  }
  s.remove_prefix(sep + 3);

  const auto auth_end = s.find_first_of("/?#");
  std::string_view authority = s.substr(0, auth_end);
  // The rest keeps its leading '/', '?' or '#' for the path, query and fragment steps below.
  s = auth_end == std::string_view::npos ? std::string_view{} : s.substr(auth_end);

  // The last '@' splits, so a@b@h gives userinfo a@b and host h.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = percent_encode(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("invalid IPv6 address");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("invalid IPv6 address");
      port = after.substr(1);
    }
    if (host.empty()) return bad("invalid IPv6 address");
    for (char c : host) {
      // Only hex digits, colons and dots pass, so a zone suffix after '%' is refused.
      if (!is_digit(c) && !(lower(c) >= 'a' && lower(c) <= 'f') && c != ':' && c != '.') {
        return bad("invalid IPv6 address");
      }
      url.host.push_back(lower(c));
    }
  } else {
    // The last colon splits off the port, so a:b:80 leaves host a:b, which then fails on ':'; h:
    // leaves an empty port and no port is set.
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty()) return bad("empty host");
    for (char c : host) {
      if (forbidden_host_char(c)) return bad("invalid domain character");
      url.host.push_back(lower(c));
    }
  }

  if (!port.empty()) {
    std::uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return bad("invalid port number");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // The check after each digit keeps value at or below 65535 * 10 + 9, so 65536 fails on its
      // last digit.
      if (value > 65535) return bad("invalid port number");
    }
    // A nullopt default never compares equal, so unknown schemes keep their port, while wss with
    // 443 stores none.
    if (value != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(value);
  }

  const auto q = s.find_first_of("?#");
  url.path = percent_encode(s.substr(0, q));
  s = q == std::string_view::npos ? std::string_view{} : s.substr(q);
  if (!s.empty() && s.front() == '?') {
    const auto h = s.find('#');
    // The query runs from after '?' up to but not including '#'; with no '#', the npos length
    // takes the rest.
    url.query = percent_encode(s.substr(1, h == std::string_view::npos ? h : h - 1));
    s = h == std::string_view::npos ? std::string_view{} : s.substr(h);
  }
  if (!s.empty() && s.front() == '#') url.fragment = percent_encode(s.substr(1));
  return url;
}

}  // namespace tosk_config
