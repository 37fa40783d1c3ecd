/*
 * Validates and fills in defaults for command arguments: claim time-to-live and key, list limits,
 * batch sizes, consumer names, room and transfer ids, contact keys, key fingerprints and quiet
 * settings. Parsers return a Result holding either the value or a failure with a short code and a
 * message for the person who typed the argument. A fingerprint is normalized once and then tested
 * against a key with fingerprint_matches as a hex prefix. The quiet-axis table is fixed at compile
 * time and serves both validation and the list quiet_axes returns.
 */
#include "tosk_protocol/cmd_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "tosk_protocol/display.h"
#include "tosk_protocol/hex.h"

namespace tosk_protocol::cmd {

std::uint32_t claim_ttl_secs(std::optional<std::uint32_t> ttl) {
  // With no TTL the default applies; a given TTL is clamped, so anything above claim_max_ttl_secs
  // becomes exactly that maximum, while zero passes through unchanged.
  if (!ttl) return claim_default_ttl_secs;
  return std::min(*ttl, claim_max_ttl_secs);
}

tosk_protocol::Status check_claim_key(std::string_view key) {
  if (key.empty()) return fail("invalid", "claim key must not be empty");
  if (key.size() > claim_key_max_len) {
    return fail("invalid", fmt::format("claim key exceeds {} bytes", claim_key_max_len));
  }
  return {};
}

std::uint32_t bbs_list_limit(std::optional<std::uint32_t> limit) {
  return limit.value_or(bbs_list_default_limit);
}

// A requested size of 0 means the default; any other value is taken as is, with no upper bound
// here.
std::uint32_t batch_size(std::uint32_t requested) { return requested == 0 ? default_batch : requested; }

std::string_view consumer_name(const std::optional<std::string>& consumer) {
  // The returned view points into `consumer` when it is set, so it must not outlive that optional.
  return consumer ? std::string_view(*consumer) : default_consumer;
}

std::string room_id_text(const RendezvousHash& hash) { return "rdz_" + hash.to_hex(); }

Result<RendezvousHash> parse_room_accept_id(std::string_view room_id) {
  std::string_view rest = room_id;
  while (rest.starts_with("rdz_")) rest.remove_prefix(4);
  if (rest.size() != 32) {
    return fail("bad_room_id", fmt::format("expected 32-char hex hash or rdz_<hash>, got: {}", rest));
  }
  auto bytes = hex::decode<16>(rest);
  if (!bytes) return fail("bad_room_id", fmt::format("invalid hex: {}", bytes.error().display()));
  return RendezvousHash{*bytes};
}

Result<PeerKey> parse_contact_key(std::string_view peer_key_hex) {
  auto key = PeerKey::from_hex(peer_key_hex);
  if (!key) return fail("args", "peer_key_hex must be 64 hex chars encoding 32 bytes");
  return *key;
}

namespace {

// How many of the characters that are no hex digit a refusal names.
constexpr std::size_t named_at_most = 5;

// Only lowercase letters count here; normalize_fingerprint folds upper case before calling this.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "`…` is not a hex digit", "`x`, `…` are not hex digits", and how many
// more when there are more than a refusal names.
std::string not_hex(const std::vector<std::string>& odd) {
  std::string named;
  for (std::size_t i = 0; i < odd.size() && i < named_at_most; ++i) {
    if (i > 0) named += ", ";
    named += "`" + escape_display(odd[i]) + "`";
  }
  // With seven odd characters the message names the first five and ends with " and 2 more".
  if (odd.size() > named_at_most) named += fmt::format(" and {} more", odd.size() - named_at_most);
  return fmt::format("{} {} \u2014 a fingerprint is hex digits (0-9, a-f), as `tosk id show` prints them", named,
                     odd.size() == 1 ? "is not a hex digit" : "are not hex digits");
}

}  // namespace

Result<std::string> normalize_fingerprint(std::string_view fingerprint) {
  std::string_view text = trim_unicode_space(fingerprint);
  // A fingerprint shortened for display ("7f2fcbed\u2026") is pasted as it is
  // shown: what precedes the ellipsis is a prefix.
  for (const std::string_view ellipsis : {std::string_view("\u2026"), std::string_view("...")}) {
    if (text.ends_with(ellipsis)) {
      text.remove_suffix(ellipsis.size());
      break;
    }
  }
  std::string out;
  std::vector<std::string> odd;  // each character that is no hex digit, once
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    // A byte that is not UTF-8 is a character of its own here.
    const std::size_t n = std::max<std::size_t>(utf8_sequence(text, i, cp), 1);
    const std::string_view one = text.substr(i, n);
    i += n;
    // Separators are dropped, so "7f:2f-cb ed" normalizes to "7f2fcbed".
    if (one == " " || one == "-" || one == ":") continue;
    if (one.size() == 1) {
      char c = one[0];
      // Only ASCII upper case is folded, so "7F2F" becomes "7f2f"; other letters fall through to
      // the odd list.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (is_hex_digit(c)) {
        out += c;
        continue;
      }
    }
    // Each odd character is listed once, in the order first seen, so "xxy" reports `x` and `y`.
    if (std::find(odd.begin(), odd.end(), one) == odd.end()) odd.emplace_back(one);
  }
  // Never compared: a character that cannot be in a key would make any
  // fingerprint read as another key's.
  if (!odd.empty()) return fail("bad_fingerprint", not_hex(odd));
  // The length check comes after the odd-character check, so "zz" is refused for its characters
  // rather than for being short.
  if (out.size() < fingerprint_min_len) {
    return fail("bad_fingerprint",
                "give at least 8 hex characters \u2014 a shorter prefix is not distinctive enough to "
                "confirm anything");
  }
  return out;
}

bool fingerprint_matches(std::string_view normalized, const PeerKey& key) {
  // Matching is a plain prefix test, so the normalized text must use the same digit case as
  // PeerKey::to_hex produces.
  return std::string_view(key.to_hex()).starts_with(normalized);
}

Result<ByteArray<16>> parse_transfer_id(std::string_view text) {
  auto id = hex::decode<16>(text);
  if (!id) return fail("bad_id", fmt::format("transfer id must be 32 hex chars, got: {}", text));
  return *id;
}

std::string transfer_id_text(const ByteArray<16>& id) { return hex::encode(id); }

namespace {

constexpr std::array<std::string_view, 3> open_contacts_off{"open", "contacts", "off"};
constexpr std::array<std::string_view, 2> open_off{"open", "off"};
constexpr std::array<std::string_view, 3> public_contacts_hidden{"public", "contacts", "hidden"};

// Each axis lists its allowed values in the order the refusal message shows them; contacts alone
// takes only open or off.
constexpr std::array<QuietAxis, 4> axes{{
    {"dm", open_contacts_off},
    {"invites", open_contacts_off},
    {"contacts", open_off},
    {"presence", public_contacts_hidden},
}};

std::string join(std::span<const std::string_view> parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::span<const QuietAxis> quiet_axes() { return axes; }

// A known axis with a wrong value names its allowed values, as in "`dm` takes open|contacts|off,
// not `x`"; an unknown axis lists every axis name instead.
tosk_protocol::Status check_quiet_setting(std::string_view axis, std::string_view value) {
  for (const auto& a : axes) {
    if (a.name != axis) continue;
    for (auto v : a.values) {
      if (v == value) return {};
    }
    return fail("invalid", fmt::format("`{}` takes {}, not `{}`", axis, join(a.values, "|"), value));
  }
  std::array<std::string_view, axes.size()> names;
  for (std::size_t i = 0; i < axes.size(); ++i) names[i] = axes[i].name;
  return fail("invalid", fmt::format("unknown axis `{}` \u2014 expected one of: {}", axis, join(names, ", ")));
}

}  // namespace tosk_protocol::cmd
