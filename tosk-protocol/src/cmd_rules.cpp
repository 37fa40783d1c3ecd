#include "tosk_protocol/cmd_rules.h"

#include <fmt/format.h>

#include <array>

#include "tosk_protocol/hex.h"

namespace tosk_protocol::cmd {

std::uint32_t claim_ttl_secs(std::optional<std::uint32_t> ttl) {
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

std::uint32_t batch_size(std::uint32_t requested) { return requested == 0 ? default_batch : requested; }

std::string_view consumer_name(const std::optional<std::string>& consumer) {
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

Result<std::string> normalize_fingerprint(std::string_view fingerprint) {
  std::string out;
  std::size_t chars = 0;
  for (char c : trim_unicode_space(fingerprint)) {
    if (c == ' ' || c == '-' || c == ':') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
    // Count characters, not bytes: a continuation byte adds none.
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++chars;
  }
  if (chars < fingerprint_min_len) {
    return fail("bad_fingerprint",
                "give at least 8 hex characters \u2014 a shorter prefix is not distinctive enough to "
                "confirm anything");
  }
  return out;
}

bool fingerprint_matches(std::string_view normalized, const PeerKey& key) {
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
