/*
 * Formats daemon replies about claims, quiet policy and whois as text lines. The time left is
 * measured against a caller-given now in seconds. Each renderer checks that the reply holds its
 * expected type and returns no lines when it does not. User-supplied text goes through esc before
 * it is shown.
 */
#include "tosk_cli/render/claim_lines.h"

#include <fmt/format.h>

#include "render/text.h"
#include "tosk_cli/render/contact_lines.h"
#include "tosk_protocol/time.h"

namespace tosk_cli::claim {

namespace {

using render_text::esc;

}  // namespace

// Milliseconds truncated to whole seconds, matching the seconds used by remaining.
std::int64_t now_secs() { return static_cast<std::int64_t>(tosk_protocol::now_ms() / 1000); }

std::string remaining(std::int64_t expiry, std::int64_t now) {
  std::int64_t d = 0;
  // On overflow the difference saturates by the sign of expiry, so it still lands on "expired" or
  // on the hours branch.
  if (__builtin_sub_overflow(expiry, now, &d)) d = expiry > 0 ? INT64_MAX : INT64_MIN;
  if (d <= 0) return "expired";
  if (d < 60) return fmt::format("{}s", d);
  // Minutes drop zero seconds: d = 120 gives "2m", d = 125 gives "2m5s".
  if (d < 3600) return d % 60 == 0 ? fmt::format("{}m", d / 60) : fmt::format("{}m{}s", d / 60, d % 60);
  const std::int64_t left = d % 3600;
  // Hours drop minutes under one: d = 3630 gives "1h", d = 3725 gives "1h2m", with seconds never
  // shown.
  return left < 60 ? fmt::format("{}h", d / 3600) : fmt::format("{}h{}m", d / 3600, left / 60);
}

std::vector<std::string> claim_lines(const tosk_protocol::CmdResponse& reply, std::int64_t now) {
  const auto* c = reply.get_if<tosk_protocol::resp::Claim>();
  if (c == nullptr) return {};
  // A release is checked first, then a grant; anything else is a claim held by someone else.
  if (c->released) return {fmt::format("released '{}'", esc(c->key))};
  if (c->granted) {
    return {fmt::format("claimed '{}' until {} ({})", esc(c->key), c->expires_ts, remaining(c->expires_ts, now))};
  }
  // A holder missing from the reply prints as "(unknown)".
  return {fmt::format("'{}' held by {} until {} ({})", esc(c->key), c->holder ? esc(*c->holder) : "(unknown)",
                      c->expires_ts, remaining(c->expires_ts, now))};
}

std::vector<std::string> claims_lines(const tosk_protocol::CmdResponse& reply, std::int64_t now) {
  const auto* c = reply.get_if<tosk_protocol::resp::Claims>();
  if (c == nullptr) return {};
  if (c->claims.empty()) return {"no claims held"};
  std::vector<std::string> out;
  for (const auto& e : c->claims) {
    out.push_back(fmt::format("{}: held by {} until {} ({})", esc(e.key), esc(e.holder.str()), e.expires_ts,
                              remaining(e.expires_ts, now)));
  }
  return out;
}

}  // namespace tosk_cli::claim

namespace tosk_cli::quiet {

std::string nick_lines(const tosk_protocol::NickQuiet& q) {
  using render_text::esc;
  return fmt::format("{}  dm={} invites={} contacts={} presence={}", esc(q.nick), esc(q.dm), esc(q.invites),
                     esc(q.contacts), esc(q.presence));
}

std::vector<std::string> quiet_lines(const tosk_protocol::CmdResponse& reply) {
  const auto* q = reply.get_if<tosk_protocol::resp::QuietPolicy>();
  if (q == nullptr) return {};
  // An empty nick list gets a fixed line rather than no output.
  if (q->nicks.empty()) return {"no nick to set a door on"};
  std::vector<std::string> out;
  for (const auto& entry : q->nicks) out.push_back(nick_lines(entry));
  return out;
}

}  // namespace tosk_cli::quiet

namespace tosk_cli::whoami {

std::string whois_line(std::string_view nick, bool online, std::int64_t last_seen,
                       const std::optional<std::string>& peer_key, std::span<const std::string> device_keys) {
  // A last_seen of zero or less is left out entirely.
  const std::string seen = last_seen > 0 ? fmt::format(" (last seen {})", last_seen) : "";
  // With no key the line says so explicitly; otherwise short_key shows its first eight characters.
  const std::string key = peer_key ? " key " + contacts::short_key(peer_key) : " key (no live session key)";
  const std::string devices =
      device_keys.empty() ? ""
                          : fmt::format(" — {} device{}", device_keys.size(), device_keys.size() == 1 ? "" : "s");
  return fmt::format("{}: {}{}{}{}", render_text::esc(nick), online ? "online" : "offline", seen, key, devices);
}

}  // namespace tosk_cli::whoami
