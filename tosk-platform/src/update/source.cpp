/*
 * Decides where updates come from and whether to take them. `relay_url` reduces a relay address to
 * an http(s) origin with no path. `check_update_url` allows https, and plain http only when the
 * insecure variable is "1". `manifest` fetches and parses `/version` under that check. `version`
 * compares dotted triples, and `platform` maps the host to a release asset id.
 */
#include "tosk_platform/update/source.h"

#include <fmt/format.h>

#include <charconv>

#include "tosk_config/config.h"
#include "tosk_config/url.h"
#include "tosk_platform/hex.h"
#include "tosk_platform/http.h"
#include "tosk_protocol/json_read.h"
#include "tosk_protocol/platform.h"

namespace tosk_platform::update {

namespace relay_url {

std::string normalize_to_https(std::string_view url) {
  const std::string_view t = hex::trim_space(url);
  std::string s;
  if (t.starts_with("wss://")) {
    s = "https://" + std::string(t.substr(6));
  } else if (t.starts_with("ws://")) {
    s = "http://" + std::string(t.substr(5));
  } else if (t.starts_with("http://") || t.starts_with("https://")) {
    s = std::string(t);
  } else {
    s = "https://" + std::string(t);
  }
  auto parsed = tosk_config::parse_url(s);
  // Unparsable or hostless input is returned with only its scheme fixed, path included.
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) return s;
  // A colon in the host means IPv6, which needs its brackets back before a port can follow.
  const bool v6 = parsed->host.find(':') != std::string::npos;
  std::string out = parsed->scheme + "://" + (v6 ? "[" + parsed->host + "]" : parsed->host);
  if (parsed->port) out += ":" + std::to_string(*parsed->port);
  return out;
}

std::string resolve(const std::optional<std::string>& url, const Env& env) {
  if (url) return normalize_to_https(*url);
  // With no URL given, the server URL from the loaded or default config is used.
  return normalize_to_https(tosk_config::Config::load_or_default(env).server_url(env));
}

}  // namespace relay_url

// Only exactly "1" enables plain http; "true" or "yes" do not.
bool allow_plain_http(const Env& env) { return env.raw(tosk_config::insecure_transport_var) == "1"; }

Status check_update_url(std::string_view url, const Env& env) {
  if (url.starts_with("https://")) return {};
  if (url.starts_with("http://")) {
    if (allow_plain_http(env)) return {};
    return tosk_protocol::fail("insecure_transport",
                               fmt::format("refusing to fetch an update over plain http: {} (set "
                                           "TOSK_INSECURE_TRANSPORT=1 to allow it)",
                                           url));
  }
  // Any other scheme, or a bare host with no scheme, is refused.
  return tosk_protocol::fail("insecure_transport",
                             fmt::format("refusing to fetch an update from {}: only https is allowed", url));
}

namespace manifest {

Result<Manifest> parse(std::string_view text) {
  auto m = tosk_protocol::from_json<Manifest>(text);
  if (!m) {
    return std::unexpected(tosk_protocol::Error("bad_manifest", m.error().display())
                               .context(fmt::format("parse /version JSON: {}", text)));
  }
  return std::move(*m);
}

Result<Manifest> fetch(std::string_view origin, const Env& env) {
  std::string_view base = origin;
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string url = fmt::format("{}/version", base);
  if (auto ok = check_update_url(url, env); !ok) return std::unexpected(std::move(ok.error()));
  http::Options opts;
  opts.total_timeout = http::Seconds(10);
  opts.allow_http = allow_plain_http(env);
  auto res = http::get(url, opts, body_cap);
  if (!res) {
    // The cap is the only error the body read itself reports.
    if (res.error().innermost().starts_with("response body exceeds")) {
      return std::unexpected(std::move(res.error()).context("read /version body"));
    }
    return std::unexpected(std::move(res.error()).context(fmt::format("GET {}", url)));
  }
  if (!http::is_success(res->status)) {
    return std::unexpected(
        tosk_protocol::Error("http", fmt::format("HTTP status {}", res->status)).context(fmt::format("GET {}", url)));
  }
  // A non-success status fails before any body is parsed.
  return parse(res->body);
}

}  // namespace manifest

namespace version {

// Only the leading digits count, so "3-rc1" gives 3; `from_chars` reports a value above 2^64-1 as
// out of range, which gives none.
std::optional<std::uint64_t> parse_leading_u64(std::string_view part) {
  std::size_t n = 0;
  while (n < part.size() && part[n] >= '0' && part[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + n, v);
  if (ec != std::errc{}) return std::nullopt;
  return v;
}

std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> parse_triple(std::string_view v) {
  const auto d1 = v.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  const auto d2 = v.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto a = parse_leading_u64(v.substr(0, d1));
  auto b = parse_leading_u64(v.substr(d1 + 1, d2 - d1 - 1));
  auto c = parse_leading_u64(v.substr(d2 + 1));
  if (!a || !b || !c) return std::nullopt;
  return std::tuple{*a, *b, *c};
}

// Tuples compare in order, so "1.10.0" is newer than "1.9.9". If either side fails to parse, any
// textual difference counts as an available upgrade.
bool is_upgrade_available(std::string_view current, std::string_view latest) {
  auto cur = parse_triple(current);
  auto lat = parse_triple(latest);
  if (cur && lat) return *lat > *cur;
  return current != latest;
}

}  // namespace version

namespace platform {

Result<std::string> detect() {
  auto id = tosk_protocol::platform::detect_client_id();
  if (!id) {
    return tosk_protocol::fail("unsupported_platform",
                               fmt::format("no published release asset for this host (OS={}, ARCH={}) \xE2\x80\x94 "
                                           "update through your package manager instead",
                                           tosk_protocol::platform::host_os(), tosk_protocol::platform::host_arch()));
  }
  return std::string(*id);
}

}  // namespace platform

}  // namespace tosk_platform::update
