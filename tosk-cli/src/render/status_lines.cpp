#include "tosk_cli/render/status_lines.h"

#include <algorithm>

#include <fmt/format.h>

#include "render/text.h"
#include "tosk_cli/render/room_lines.h"

namespace tosk_cli::render {

namespace {

using render_text::esc;
using render_text::join_escaped;
namespace resp = tosk_protocol::resp;

// "  {id}  host={host}  [{members}]"; `empty_word` fills a memberless room.
std::string room_row(const tosk_protocol::RoomListItem& room, std::string_view empty_word) {
  const std::string members = room.members.empty() ? std::string(empty_word) : join_escaped(room.members, ", ");
  return fmt::format("  {}  host={}  [{}]", esc(room.id), esc(room.host), members);
}

}  // namespace

std::string format_focus(const std::optional<tosk_protocol::FocusTarget>& focus) {
  if (focus && focus->room) return "focus: room " + esc(*focus->room);
  if (focus && focus->peer) return "focus: peer " + esc(*focus->peer);
  return "focus: (none)";
}

std::string format_flux_opt(const std::optional<tosk_protocol::u128>& flux) {
  return flux ? tosk_protocol::u128_to_string(*flux) : "—";
}

std::string format_delivered(std::uint64_t peers) {
  if (peers == 0) return "delivered to 0 peers (you're the only one here — wait for company)";
  return fmt::format("delivered to {} peer(s)", peers);
}

std::string format_p2p_handoff(std::uint64_t peers, bool tunnel_pending) {
  if (peers == 0) {
    return "not sent — no reachable peer (need their key: run `tosk whois <nick>` while they're online, or check "
           "`tosk net diag`)";
  }
  // A direct message is "queued" until the peer's daemon acknowledges it,
  // whether its tunnel is still forming or up and slow to answer. The relay
  // sends it again only to a device known to acknowledge, which the daemon
  // knows and this answer does not carry: both ways are said.
  if (tunnel_pending) {
    return fmt::format(
        "queued for {} peer(s) — not acknowledged over the direct tunnel yet; if the tunnel does not carry it, it "
        "goes over the relay sealed, unless DM relaying is off, and is sent again until acknowledged if their "
        "device has acknowledged one of your messages through the relay before, else once (watch `tosk events` for "
        "delivery_confirmed, dm_relayed, dm_unacknowledged, or p2p_unreachable)",
        peers);
  }
  // Only a direct message is acknowledged: a room line or an invitation
  // gets no confirmation to wait for.
  return fmt::format("sent to {} peer(s)", peers);
}

std::string format_acknowledged(std::uint64_t peers) {
  return fmt::format("sent to {} peer(s) — acknowledged: it is in their inbox", peers);
}

Lines status_lines(const tosk_protocol::CmdResponse& reply) {
  const auto* status = reply.get_if<resp::Status>();
  if (status == nullptr) return {"unexpected response"};
  const auto& s = status->value;
  std::string auth = "ok";
  // No verdict and no error: the relay has not answered the sign-in yet, or
  // the link is not up to carry one. Neither is a failure.
  if (!s.authenticated) {
    if (s.auth_error) {
      auth = "FAILED — " + esc(*s.auth_error);
    } else {
      auth = s.relay == "connected" ? "signing in…" : "waiting for the relay";
    }
  }
  Lines out = {fmt::format("nick: {}  flux: {}", esc(s.nick), format_flux_opt(s.flux)),
               fmt::format("relay: {}  auth: {}", esc(s.relay), auth), format_focus(s.focus)};
  if (s.rooms.empty()) {
    out.emplace_back("rooms: (none)");
    return out;
  }
  out.emplace_back("rooms:");
  for (const auto& room : s.rooms) out.push_back(room_row(room, "empty"));
  return out;
}

Lines snapshot_lines(const tosk_protocol::SnapshotResponse& s) {
  Lines out = {"nick:    " + esc(s.nick), format_focus(s.focus), "rooms:"};
  for (const auto& room : s.rooms) out.push_back(room_row(room, ""));
  if (s.rooms.empty()) out.emplace_back("  (none)");
  out.emplace_back("contacts:");
  out.push_back(s.contacts.empty() ? "  (none)" : "  " + join_escaped(s.contacts, ", "));
  out.emplace_back("recent:");
  // A std::map already iterates its keys in bytewise order.
  for (const auto& [key, events] : s.recent) out.push_back(fmt::format("  {}  ·  {} msg", esc(key), events.size()));
  if (s.recent.empty()) out.emplace_back("  (nothing yet)");
  return out;
}

Lines dashboard_online(std::string_view nick, const tosk_protocol::CmdResponse& status,
                       const tosk_protocol::CmdResponse& rooms, const Lines& board_lines) {
  const auto* st = status.get_if<resp::Status>();
  // The daemon knows the nick it signed in as; the settings may not (a
  // token from the environment, a login not remembered).
  const std::string_view shown = st && !st->value.nick.empty() ? std::string_view(st->value.nick) : nick;
  Lines out = {fmt::format("nick:    {}  ◎ {} flux", esc(shown), st ? format_flux_opt(st->value.flux) : "—"),
               st ? format_focus(st->value.focus) : "focus: (none)", "rooms:"};
  const Lines room_lines = room_list(rooms, false);
  if (room_lines == Lines{"rooms: (none)"}) {
    out.emplace_back("  (none)");
  } else {
    for (const auto& line : room_lines) out.push_back("  " + line);
  }
  out.emplace_back("bbs:");
  if (board_lines.empty()) {
    out.emplace_back("  (no posts)");
  } else {
    for (const auto& line : board_lines) out.push_back("  " + line);
    out.emplace_back("  (run `tosk bbs` for full list)");
  }
  return out;
}

Lines dashboard_offline(std::string_view nick) {
  return {"nick:    " + esc(nick), "daemon:  (not running — commands will auto-start it)", "rooms:   —",
          "bbs:     —"};
}

}  // namespace tosk_cli::render
