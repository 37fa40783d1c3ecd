// The relay URL, the transport-security rule and the built-in values.
#include <fmt/format.h>

#include "tosk_config/config.h"
#include "tosk_config/credentials.h"
#include "tosk_config/quote.h"
#include "tosk_config/url.h"
#include "tosk_protocol/cmd_types.h"
#include "tosk_protocol/log.h"

namespace tosk_config {

namespace {

using tosk_protocol::Error;

// Only ASCII letters change; every other byte passes through, so the scheme comparison does not
// depend on the locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string default_server() { return "wss://relay.tosk.dev/ws"; }

// Returns an empty string if the built-in URL fails to parse.
std::string site_host() {
  // Derived, never a second copy: changing the built-in relay moves both.
  auto url = parse_url(default_server());
  return url ? url->host : std::string();
}

std::string site_origin() { return "https://" + site_host(); }

std::vector<std::string> default_stun_servers() {
  return {"stun.cloudflare.com:3478", "stun.l.google.com:19302"};
}

Status check_transport_security(std::string_view url, const Env& env) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme;
  for (char c : url.substr(0, sep)) scheme.push_back(ascii_lower(c));
  if (scheme == "wss" || scheme == "https" || scheme == "memory") return {};

  // Exactly "1": "true", "yes" or " 1" must not switch encryption off.
  if (env.raw(insecure_transport_var) == std::optional<std::string>("1")) {
    tosk_protocol::log::warn(
        fmt::format("PLAINTEXT RELAY TRANSPORT: the relay token and every message ride this connection "
                    "unencrypted, readable by anything on the path. {}=1 is set, so this is allowed",
                    insecure_transport_var),
        {{"url", url}});
    return {};
  }
  return std::unexpected(Error(
      "insecure_transport",
      fmt::format("refusing to use {}: the relay token rides this connection, so it must be wss:// or "
                  "https://. Set {}=1 to override (test harnesses only — it puts your credentials in the clear)",
                  quote(url), insecure_transport_var)));
}

// The length is checked before the scheme, so an overlong URL is refused even when the override is
// set.
Status check_server(std::string_view url, const Env& env) {
  if (url.size() > max_server_url) {
    return std::unexpected(Error("invalid_url", fmt::format("a relay URL is at most {} bytes; this one has {}",
                                                            max_server_url, url.size())));
  }
  return check_transport_security(url, env);
}

// Precedence is a non-empty, valid UTF-8 TOSK_SERVER, then the stored server, then the built-in
// relay.
std::string Config::server_url(const Env& env) const {
  if (auto s = env.text("TOSK_SERVER")) return *s;
  if (!server.empty()) return server;
  return default_server();
}

Result<std::string> Config::relay_ws_url(const Env& env) const {
  std::string text = server_url(env);
  if (auto ok = check_transport_security(text, env); !ok) return std::unexpected(std::move(ok.error()));
  if (text.find("://") == std::string::npos) text = "wss://" + text;
  auto url = parse_url(text);
  if (!url) {
    return std::unexpected(std::move(url.error()).context(fmt::format("invalid server URL in config: {}", quote(text))));
  }
  if (url->path.empty() || url->path == "/") url->path = "/ws";
  return url->serialize();
}

// A token from TOSK_RELAY_TOKEN is returned without the nick comparison. A stored login is used
// only when its nick equals the configured one.
std::optional<std::string> Config::relay_token(const Env& env) const {
  if (auto token = env.text("TOSK_RELAY_TOKEN")) return token;
  auto stored = credentials::load(env);
  if (!stored || stored->token.empty()) return std::nullopt;
  // The two files are written one after the other, so a crash in between
  // leaves the settings naming the new user and the login the old one:
  // signing in as one with the other's token is never right.
  if (!nick || stored->nick != *nick) {
    tosk_protocol::log::warn("the stored login belongs to another nick than the settings; ignoring it (sign in again)",
                             {{"stored_nick", stored->nick}, {"nick", nick ? std::string_view(*nick) : "none"}});
    return std::nullopt;
  }
  return std::move(stored->token);
}

// If the check fails, the current server is left unchanged.
Status Config::set_server(std::string url, const Env& env) {
  if (auto ok = check_server(url, env); !ok) return ok;
  server = std::move(url);
  return {};
}

// Only the settings present in the patch change; every other field keeps its value.
void Config::apply_patch(const tosk_protocol::cmd::ConfigPatch& patch) {
  if (patch.server) server = *patch.server;
  if (patch.remember_login) remember_login = *patch.remember_login;
  if (patch.dm_relay) dm_relay = *patch.dm_relay;
  if (patch.agent_events) agent_events = *patch.agent_events;
}

}  // namespace tosk_config
