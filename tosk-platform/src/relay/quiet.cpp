/*
 * Reads and changes a nick's quiet settings on a relay through the /auth/nick/quiet endpoint,
 * sending the bearer token with each call. set checks the axis and value locally before any
 * network call and then posts a JSON body. get requires a 200 reply carrying a `quiet` object and
 * converts it. Any other status becomes a relay error built from the relay's own error text, or
 * from a fixed fallback message when there is none.
 */
#include "tosk_platform/quiet.h"

#include <fmt/format.h>

#include "tosk_protocol/cmd_rules.h"

namespace tosk_platform::quiet {

namespace {

using relay_call::Json;

std::string quiet_url(std::string_view origin) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return fmt::format("{}/auth/nick/quiet", origin);
}

std::string bearer(std::string_view token) { return fmt::format("Bearer {}", token); }

}  // namespace

std::expected<void, std::string> validate(std::string_view axis, std::string_view value) {
  if (auto ok = tosk_protocol::cmd::check_quiet_setting(axis, value); !ok) {
    // Keeps only the innermost message, so callers get a plain string.
    return std::unexpected(ok.error().innermost());
  }
  return {};
}

tosk_protocol::Error refusal(long status, const Json& body) {
  // A reply without a string "error" field gets the fallback, which attributes the refusal to an
  // older relay.
  if (auto why = relay_call::error_text(body)) return tosk_protocol::Error("relay", fmt::format("{} (HTTP {})", *why, status));
  return tosk_protocol::Error(
      "relay", "this relay does not support quiet mode yet — it is running an older release than this client");
}

tosk_protocol::Result<std::vector<tosk_protocol::NickQuiet>> get(std::string_view origin, std::string_view token,
                                                                 const tosk_config::Env& env) {
  auto reply = relay_call::call(quiet_url(origin), {{"authorization", bearer(token)}}, std::nullopt, env);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status != 200) return std::unexpected(refusal(reply->status, reply->body));
  if (!reply->body.is_object() || !reply->body.contains("quiet") || !reply->body["quiet"].is_object()) {
    return tosk_protocol::fail("relay", "quiet reply carried no `quiet` map");
  }
  return tosk_protocol::nick_quiet_from_relay(reply->body);
}

tosk_protocol::Status set(std::string_view origin, std::string_view token, std::string_view nick,
                          std::string_view axis, std::string_view value, const tosk_config::Env& env) {
  if (auto ok = validate(axis, value); !ok) return tosk_protocol::fail("invalid", std::move(ok.error()));
  // nlohmann's object orders members by name: the axis and "nick" sort as
  // the relay expects.
  Json body = Json::object();
  body["nick"] = std::string(nick);
  body[std::string(axis)] = std::string(value);
  auto reply = relay_call::call(quiet_url(origin), {{"authorization", bearer(token)}, {"content-type", "application/json"}},
                                body.dump(-1, ' ', false, Json::error_handler_t::replace), env);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status != 200) return std::unexpected(refusal(reply->status, reply->body));
  return {};
}

}  // namespace tosk_platform::quiet
