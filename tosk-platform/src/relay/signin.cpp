/*
 * Redeems a sign-in key at the relay and turns the reply into a `Redeemed` value. `device_label`
 * builds the device text from a label and a hostname file. `redeem` posts the device and key as
 * JSON to the relay's redeem endpoint and checks that the reply's nick is valid and a token is
 * present. Transport errors pass through unchanged, and a non-200 reply becomes a "relay" error.
 * `string_member` is the one way reply fields are read.
 */
#include "tosk_platform/signin.h"

#include <fmt/format.h>

#include "tosk_config/files.h"
#include "tosk_platform/hex.h"
#include "tosk_platform/relay_call.h"
#include "tosk_platform/update/source.h"
#include "tosk_protocol/crypto/secret.h"
#include "tosk_protocol/ids.h"

namespace tosk_platform::signin {

namespace {

using relay_call::Json;

// Used for any non-200 reply whose body `relay_call::error_text` cannot turn into a message.
constexpr std::string_view older_relay =
    "this relay does not support sign-in keys yet — it is running an older release than this client";

// Gives none when the body is not an object, lacks the member, or holds a non-string there, so a
// numeric nick such as 5 gives none rather than "5".
std::optional<std::string> string_member(const Json& body, const char* name) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Falls back to the bare label when the hostname file cannot be read or holds only whitespace;
// label "laptop" with a file holding "box\n" gives "laptop on box".
std::string device_label(std::string_view label, const std::filesystem::path& hostname_file) {
  auto bytes = tosk_config::storage::read_file(hostname_file);
  if (!bytes) return std::string(label);
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  const std::string_view host = hex::trim_space(text);
  if (host.empty()) return std::string(label);
  return fmt::format("{} on {}", label, host);
}

// No URL is passed to `resolve`, so the origin comes from the config and the environment.
tosk_protocol::Result<Redeemed> redeem(std::string_view key, std::string_view device, const tosk_config::Env& env) {
  const std::string origin = update::relay_url::resolve(std::nullopt, env);
  // Members sort by name, which is the order the relay expects: device, key.
  Json body = Json::object();
  body["device"] = std::string(device);
  body["key"] = std::string(key);
  // Indent -1 gives compact one-line JSON; the replace handler substitutes invalid UTF-8 in the
  // device or key instead of throwing.
  std::string text = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  // The call wipes the text it sends; this copy of the key goes here.
  auto& key_copy = body["key"].get_ref<std::string&>();
  tosk_protocol::crypto::secret_detail::wipe(key_copy.data(), key_copy.size());
  auto reply = relay_call::call(origin + "/auth/signin/redeem", {{"content-type", "application/json"}},
                                std::move(text), env);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Only 200 counts as success; any other status, 2xx included, is reported as a relay error.
  if (reply->status != 200) {
    if (auto why = relay_call::error_text(reply->body)) return tosk_protocol::fail("relay", std::move(*why));
    return tosk_protocol::fail("relay", std::string(older_relay));
  }
  auto nick = string_member(reply->body, "nick");
  if (!nick) return tosk_protocol::fail("relay", "redeem reply carried no nick");
  // The nick names a folder and a relay identity: it must be a valid nick.
  auto valid = tosk_protocol::Nick::try_new(*nick);
  if (!valid) return tosk_protocol::fail("relay", "redeem reply carried an invalid nick");
  auto token = string_member(reply->body, "token");
  if (!token) return tosk_protocol::fail("relay", "redeem reply carried no token");
  // A missing or non-string "class" becomes "identity"; the nick is taken from the validated
  // `Nick` rather than the raw reply text.
  return Redeemed{valid->str(), string_member(reply->body, "class").value_or("identity"), std::move(*token)};
}

}  // namespace tosk_platform::signin
