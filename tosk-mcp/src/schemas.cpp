/*
 * Builds each tool's JSON Schema once, as a function-local static, from small helpers. `described`
 * adds a description, `string_type` and `nullable_string` make leaf types, and `object_schema`
 * wraps the properties in a root object tagged with the 2020-12 dialect and a required list. The
 * input schemas describe the members the argument readers in args.cpp look for. `inbox_output`
 * also nests its `Message` and `Prov` definitions under `$defs` and points to them with `$ref`.
 */
#include "tosk_mcp/schemas.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tosk_mcp::schemas {

namespace {

using Json = nlohmann::json;

constexpr std::string_view dialect = "https://json-schema.org/draft/2020-12/schema";

// Takes the schema by value and returns it, so a call can wrap a freshly built leaf type directly.
Json described(Json schema, std::string_view description) {
  schema["description"] = description;
  return schema;
}

Json string_type() { return Json{{"type", "string"}}; }
// A type array admits either type; this matches optional fields, where the readers accept null as
// well as a string.
Json nullable_string() { return Json{{"type", Json::array({"string", "null"})}}; }

Json object_schema(Json properties, std::initializer_list<const char*> required) {
  Json s{{"$schema", dialect}, {"type", "object"}, {"properties", std::move(properties)}};
  // An empty required list adds no `required` member at all rather than an empty array. For
  // example, `snapshot_args` is only `$schema`, `type` and an empty `properties`.
  if (required.size() != 0) {
    Json names = Json::array();
    for (const char* r : required) names.push_back(r);
    s["required"] = std::move(names);
  }
  return s;
}

}  // namespace

const Json& say_args() {
  // Only `text` is required; `target` may be absent or null.
  static const Json s = object_schema(
      {{"target", described(nullable_string(),
                            "Where to speak: `@nick` for a person, or a room id. Omit to speak\n"
                            "wherever the daemon is currently focused.")},
       {"text", string_type()}},
      {"text"});
  return s;
}

const Json& dm_args() {
  static const Json s = object_schema(
      {{"nick", described(string_type(), "The nick to message. Must already be a contact.")}, {"text", string_type()}},
      {"nick", "text"});
  return s;
}

const Json& inbox_args() {
  // Nothing is required. `limit` is an integer or null with minimum 0, matching the range that
  // `read_u32` accepts from below.
  static const Json s = object_schema(
      {{"convo", described(nullable_string(),
                           "One conversation (`@alice`, `#3`, `bbs`). Omit for a summary across\n"
                           "every conversation.")},
       {"unread_only", described(Json{{"type", "boolean"}, {"default", false}}, "Only messages past the cursor.")},
       {"limit", described(Json{{"type", Json::array({"integer", "null"})}, {"format", "uint32"}, {"minimum", 0}},
                           "Cap on messages returned.")}},
      {});
  return s;
}

const Json& snapshot_args() {
  // The tool takes no arguments: no properties and no required list.
  static const Json s = object_schema(Json::object(), {});
  return s;
}

const Json& whois_args() {
  static const Json s = object_schema({{"nick", string_type()}}, {"nick"});
  return s;
}

const Json& post_args() {
  static const Json s = object_schema({{"subject", string_type()}, {"text", string_type()}}, {"subject", "text"});
  return s;
}

const Json& reply_args() {
  // The int64 format matches `read_i64`, which refuses unsigned values beyond the signed maximum.
  static const Json s = object_schema(
      {{"thread", described(Json{{"type", "integer"}, {"format", "int64"}}, "The thread being replied to.")},
       {"subject", string_type()},
       {"text", string_type()}},
      {"thread", "subject", "text"});
  return s;
}

const Json& inbox_output() {
  // The lambda runs once, during the static's initialization, so the nested definitions are
  // assembled a single time.
  static const Json s = [] {
    auto u64 = [](std::string_view description) {
      return described(Json{{"type", "integer"}, {"format", "uint64"}, {"minimum", 0}}, description);
    };
    // Definitions carry no `$schema` of their own. The `$ref` to `#/$defs/Prov` resolves against
    // the root, where the assignment below places it.
    Json message{
        {"description", "One message, provenance included."},
        {"type", "object"},
        {"properties",
         {{"seq", u64("Cursor position for this record.")},
          {"convo", described(string_type(), "Which conversation: `@nick`, `#thread`, or `bbs`.")},
          {"text", string_type()},
          {"ts", u64("Local receipt time, unix ms. Trusted, unlike a sender's own timestamp.")},
          {"prov", Json{{"$ref", "#/$defs/Prov"}}},
          {"mention", described(Json{{"type", "boolean"}}, "Our nick appears in the text.")},
          {"addressed",
           described(Json{{"type", "boolean"}}, "Addressed to us, rather than to a room we happen to be in.")}}},
        {"required", Json::array({"seq", "convo", "text", "ts", "prov", "mention", "addressed"})}};
    Json prov{
        {"description",
         "Provenance, carried on every record this server returns.\n"
         "\n"
         "Mirrors the daemon's vocabulary rather than inventing one: `trust` is\n"
         "`unverified` | `known` | `verified` | `signed`, `transport` is `p2p` |\n"
         "`relay_sealed` | `relay_plain` | `local`."},
        {"type", "object"},
        {"properties",
         {{"from", described(string_type(), "Who the sender *claims* to be. Believe it in proportion to `trust`.")},
          {"trust", described(string_type(),
                              "What the claim is worth. Only `verified` and `signed` mean a key was\n"
                              "confirmed out of band; nothing the relay says can reach either.")},
          {"transport", described(string_type(), "How it arrived.")}}},
        {"required", Json::array({"from", "trust", "transport"})}};
    // Only `messages` is required: `more` and `note` are set only when unread messages follow a
    // listing.
    Json out = object_schema(
        {{"messages", Json{{"type", "array"}, {"items", Json{{"$ref", "#/$defs/Message"}}}}},
         {"more", u64("Unread messages that follow these; absent when none do. Each call marks what it returns "
                      "as read.")},
         {"note", described(string_type(), "How to read the messages that follow; absent when none do.")}},
        {"messages"});
    // Added after `object_schema`, which builds only `properties` and `required`.
    out["$defs"] = Json{{"Message", std::move(message)}, {"Prov", std::move(prov)}};
    return out;
  }();
  return s;
}

}  // namespace tosk_mcp::schemas
