// The tools' JSON Schemas (draft 2020-12), fixed data built once on first use.
// Objects print their members sorted by name, like every JSON value the server
// builds. Thread-safe (function-local statics).
#pragma once

#include <nlohmann/json.hpp>

namespace tosk_mcp::schemas {

const nlohmann::json& say_args();
const nlohmann::json& dm_args();
const nlohmann::json& inbox_args();
const nlohmann::json& snapshot_args();
const nlohmann::json& whois_args();
const nlohmann::json& post_args();
const nlohmann::json& reply_args();

// `tosk_inbox`'s result: an object whose `messages` member lists `Message`
// records, with `Message` and `Prov` as named definitions. Hosts require an
// object at an output schema's root, so the list is wrapped.
const nlohmann::json& inbox_output();

}  // namespace tosk_mcp::schemas
