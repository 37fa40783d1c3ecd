/*
 * Keeps the local HTTP endpoint's port and token, or a record of a failed bind, in `http.json`
 * beside the settings file. Both writers replace the same file, so it holds whichever record was
 * written last; `read_bind_failure` tells the two apart by the absence of `token`. The readers
 * return none for a missing or malformed file rather than an error.
 */
#include "tosk_platform/discovery.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tosk_config/files.h"
#include "tosk_config/paths.h"

namespace tosk_platform::discovery {

namespace {

using tosk_protocol::Error;
using Json = nlohmann::json;

std::unexpected<Error> invalid(std::string message) {
  return std::unexpected(Error("invalid_data", std::move(message)));
}

// Only a non-negative JSON integer up to 65535 passes: 8080 does, while -1, 70000 and 80.0 are
// refused.
tosk_protocol::Result<std::uint16_t> port_of(const Json& v) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 65535) {
    return invalid(fmt::format("invalid value: {}, expected a port number (0 to 65535)", v.dump()));
  }
  return static_cast<std::uint16_t>(v.get<std::uint64_t>());
}

tosk_protocol::Result<std::string> token_of(const Json& v) {
  if (!v.is_string()) return invalid(fmt::format("invalid type: {}, expected a string", v.type_name()));
  return v.get<std::string>();
}

}  // namespace

std::filesystem::path discovery_path(const Env& env) {
  const auto config = tosk_config::storage::config_path(env);
  // A settings path with no folder part puts the file in the working folder.
  if (!config.has_parent_path()) return "http.json";
  return config.parent_path() / "http.json";
}

std::string to_json(const Discovery& d) { return tosk_protocol::to_json_text(d); }

tosk_protocol::Result<Discovery> from_json(std::string_view text) {
  // The JSON library keeps the last of two equal keys; the callback sees
  // every key of the top-level object so a repeated one can be refused.
  std::optional<std::string> duplicate;
  bool seen_port = false;
  bool seen_token = false;
  // Returning true keeps every parsed value; the callback only watches keys.
  auto on_event = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      bool* seen = key == "port" ? &seen_port : key == "token" ? &seen_token : nullptr;
      if (seen != nullptr) {
        // Only the first repeated key is reported; keys of nested values are not counted.
        if (*seen && !duplicate) duplicate = key;
        *seen = true;
      }
    }
    return true;
  };
  // With exceptions off, any parse error yields a discarded value instead of throwing.
  const Json doc = Json::parse(text.begin(), text.end(), on_event, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return invalid("invalid JSON");
  if (duplicate) return invalid(fmt::format("duplicate field `{}`", *duplicate));

  Discovery d;
  // The array form lists the fields in order: [8080, "abc"] reads as port 8080 and token "abc".
  if (doc.is_array()) {
    if (doc.size() != 2) return invalid(fmt::format("invalid length {}, expected struct Discovery with 2 elements", doc.size()));
    auto port = port_of(doc[0]);
    if (!port) return std::unexpected(std::move(port.error()));
    auto token = token_of(doc[1]);
    if (!token) return std::unexpected(std::move(token.error()));
    return Discovery{*port, std::move(*token)};
  }
  if (!doc.is_object()) return invalid(fmt::format("invalid type: {}, expected struct Discovery", doc.type_name()));
  // Both fields must be present; other members of the object are ignored.
  for (const char* name : {"port", "token"}) {
    if (!doc.contains(name)) return invalid(fmt::format("missing field `{}`", name));
  }
  auto port = port_of(doc["port"]);
  if (!port) return std::unexpected(std::move(port.error()));
  auto token = token_of(doc["token"]);
  if (!token) return std::unexpected(std::move(token.error()));
  return Discovery{*port, std::move(*token)};
}

tosk_protocol::Status write_discovery(std::uint16_t port, std::string_view token, const Env& env) {
  const std::string text = to_json(Discovery{port, std::string(token)});
  return tosk_config::storage::write_file(discovery_path(env), text, env);
}

std::optional<Discovery> read_discovery(const Env& env) {
  auto bytes = tosk_config::storage::read_file(discovery_path(env));
  if (!bytes) return std::nullopt;
  // Any read or parse failure reads as no discovery.
  auto d = from_json(tosk_protocol::as_chars(*bytes));
  if (!d) return std::nullopt;
  return std::move(*d);
}

tosk_protocol::Status write_bind_failure(const BindFailure& failure, const Env& env) {
  return tosk_config::storage::write_file(discovery_path(env), tosk_protocol::to_json_text(failure), env);
}

std::optional<BindFailure> read_bind_failure(const Env& env) {
  auto bytes = tosk_config::storage::read_file(discovery_path(env));
  if (!bytes) return std::nullopt;
  const auto text = tosk_protocol::as_chars(*bytes);
  const Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // An object with a `token` is a discovery record, never a bind failure, whatever else it holds.
  if (!doc.is_object() || doc.contains("token")) return std::nullopt;
  const auto port = doc.find("port");
  const auto taken = doc.find("port_taken");
  const auto error = doc.find("bind_error");
  if (port == doc.end() || taken == doc.end() || error == doc.end()) return std::nullopt;
  auto port_number = port_of(*port);
  // All three members must have the right types; extra members are allowed.
  if (!port_number || !taken->is_boolean() || !error->is_string()) return std::nullopt;
  return BindFailure{*port_number, taken->get<bool>(), error->get<std::string>()};
}

}  // namespace tosk_platform::discovery
