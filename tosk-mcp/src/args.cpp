/*
 * Turns a tool call's JSON argument object into the typed argument record of one tool, or into the
 * first -32602 error found. Each reader first refuses anything but an object or null, then reads
 * members through `Members`, which looks each name up in the order given and stops at the first
 * failure. Integer members go through `read_u32` or `read_i64`, which accept only integer tokens
 * inside the target range. Error texts come from `missing` and `wrong_type`, with the field name
 * in backticks.
 */
#include "tosk_mcp/args.h"

#include <initializer_list>
#include <limits>
#include <utility>
#include <string_view>

namespace tosk_mcp {

namespace {

using Json = nlohmann::json;

std::string quoted(std::string_view name) { return "`" + std::string(name) + "`"; }

// For example, `missing("text")` gives -32602 "failed to deserialize parameters: missing field
// `text`".
RpcError missing(std::string_view name) { return bad_params("missing field " + quoted(name)); }

RpcError wrong_type(std::string_view name, std::string_view expected) {
  return bad_params("invalid type for " + quoted(name) + ", expected " + std::string(expected));
}

// The members of one argument object; no member is read twice.
class Members {
 public:
  explicit Members(const Json& args) : args_(args) {}

  // Checked before any member: absent arguments read as an empty object.
  std::optional<RpcError> not_object() const {
    if (args_.is_null() || args_.is_object()) return std::nullopt;
    return bad_params("invalid type: expected an object of arguments");
  }

  const Json* find(std::string_view name) const {
    // With null arguments every lookup fails, so required fields report missing and optional ones
    // read as absent.
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(name);
    return it == args_.end() ? nullptr : &*it;
  }

  // Required strings, read in the given order; the first failure.
  std::optional<RpcError> strings(std::initializer_list<std::pair<std::string_view, std::string*>> fields) const {
    // Fields earlier in the list may already be stored when a later one fails; the readers then
    // return the error and drop the record.
    for (const auto& [name, out] : fields) {
      const Json* v = find(name);
      if (!v) return missing(name);
      // A member that is present but null fails here as a wrong type, not as missing: required
      // strings never accept null.
      if (!v->is_string()) return wrong_type(name, "a string");
      *out = v->get<std::string>();
    }
    return std::nullopt;
  }

  // Absent and null both give nothing.
  ArgsResult<std::optional<std::string>> optional_string(std::string_view name) const {
    const Json* v = find(name);
    // Any other type, a number for instance, is refused rather than read as absent.
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(wrong_type(name, "a string or null"));
    return std::optional<std::string>(v->get<std::string>());
  }

 private:
  const Json& args_;
};

// Only integer tokens count: 1.5 and 5.0 are refused alike.
bool read_u32(const Json& v, std::uint32_t& out) {
  // Non-negative integers are tested on the unsigned branch first; 4294967295 is accepted and
  // 4294967296 is refused.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    // A negative signed value such as -1 is refused here, not wrapped.
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  return false;
}

bool read_i64(const Json& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // Unsigned values above 9223372036854775807 do not fit and are refused; any signed integer is
    // taken as is, negatives included.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(n);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return true;
  }
  return false;
}

}  // namespace

ArgsResult<SayArgs> read_say_args(const Json& args) {
  Members m(args);
  if (auto e = m.not_object()) return std::unexpected(*e);
  SayArgs out;
  // `target` is read before `text`, so a bad target is reported even when `text` is missing too.
  auto target = m.optional_string("target");
  if (!target) return std::unexpected(target.error());
  out.target = std::move(*target);
  if (auto e = m.strings({{"text", &out.text}})) return std::unexpected(*e);
  return out;
}

ArgsResult<DmArgs> read_dm_args(const Json& args) {
  Members m(args);
  if (auto e = m.not_object()) return std::unexpected(*e);
  DmArgs out;
  // When both are absent, the error names `nick`, the first in the list.
  if (auto e = m.strings({{"nick", &out.nick}, {"text", &out.text}})) return std::unexpected(*e);
  return out;
}

ArgsResult<InboxArgs> read_inbox_args(const Json& args) {
  Members m(args);
  if (auto e = m.not_object()) return std::unexpected(*e);
  InboxArgs out;
  auto convo = m.optional_string("convo");
  if (!convo) return std::unexpected(convo.error());
  out.convo = std::move(*convo);
  // Unlike `limit`, a null `unread_only` is refused; when absent, the record keeps its default.
  if (const Json* v = m.find("unread_only")) {
    if (!v->is_boolean()) return std::unexpected(wrong_type("unread_only", "a boolean"));
    out.unread_only = v->get<bool>();
  }
  // Absent or null leaves `limit` unset. 0 is accepted.
  if (const Json* v = m.find("limit"); v && !v->is_null()) {
    std::uint32_t n = 0;
    if (!read_u32(*v, n)) return std::unexpected(wrong_type("limit", "an integer from 0 to 4294967295 or null"));
    out.limit = n;
  }
  return out;
}

ArgsResult<WhoisArgs> read_whois_args(const Json& args) {
  Members m(args);
  if (auto e = m.not_object()) return std::unexpected(*e);
  WhoisArgs out;
  if (auto e = m.strings({{"nick", &out.nick}})) return std::unexpected(*e);
  return out;
}

ArgsResult<PostArgs> read_post_args(const Json& args) {
  Members m(args);
  if (auto e = m.not_object()) return std::unexpected(*e);
  PostArgs out;
  if (auto e = m.strings({{"subject", &out.subject}, {"text", &out.text}})) return std::unexpected(*e);
  return out;
}

ArgsResult<ReplyArgs> read_reply_args(const Json& args) {
  Members m(args);
  if (auto e = m.not_object()) return std::unexpected(*e);
  ReplyArgs out;
  const Json* thread = m.find("thread");
  // `thread` is checked before `subject` and `text`; a null or fractional thread fails as a wrong
  // type.
  if (!thread) return std::unexpected(missing("thread"));
  if (!read_i64(*thread, out.thread)) return std::unexpected(wrong_type("thread", "a signed 64-bit integer"));
  if (auto e = m.strings({{"subject", &out.subject}, {"text", &out.text}})) return std::unexpected(*e);
  return out;
}

}  // namespace tosk_mcp
