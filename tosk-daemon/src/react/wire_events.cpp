/*
 * Builds Roster wire events for three kinds of room. Mesh rooms are keyed by rendezvous hash and
 * carry an elected host; thread lobbies are labelled "#id" and cohort lobbies "c#id", and both
 * carry no host. Every kind passes through roster_event, which fixes the mode to Chat. Members
 * carry their nick string and their join time.
 */
#include "tosk_daemon/react/wire_events.h"

#include <fmt/format.h>

#include "tosk_daemon/state/rooms.h"

namespace tosk_daemon::react::wire_events {

namespace pl = tosk_protocol::wire::payloads;
using tosk_protocol::wire::WireEvent;

namespace {

WireEvent roster_event(std::string room_id, std::optional<tosk_protocol::Nick> host,
                       std::vector<pl::RosterMember> members) {
  pl::RosterData data;
  data.room_id = std::move(room_id);
  data.mode = tosk_protocol::ChatMode::Chat;
  data.host = std::move(host);
  data.members = std::move(members);
  return WireEvent(WireEvent::Roster{std::move(data)});
}

}  // namespace

// Each member keeps the entry's joined_ts; order is kept.
std::vector<pl::RosterMember> roster_members(std::vector<tosk_protocol::RosterEntry> roster) {
  std::vector<pl::RosterMember> out;
  out.reserve(roster.size());
  for (auto& e : roster) out.push_back(pl::RosterMember{e.nick.str(), e.joined_ts});
  return out;
}

// host is set from elect_host when it picks one. Each peer's registered_ts stands for its join
// time.
WireEvent mesh_roster_wire_event(const tosk_protocol::RendezvousHash& room,
                                 const std::vector<tosk_protocol::PeerRecord>& peers) {
  std::optional<tosk_protocol::Nick> host;
  if (const auto* h = tosk_protocol::elect_host(peers)) host = h->nick;
  std::vector<pl::RosterMember> members;
  members.reserve(peers.size());
  for (const auto& p : peers) members.push_back(pl::RosterMember{p.nick.str(), p.registered_ts});
  return roster_event(state::hash_to_room_id(room), std::move(host), std::move(members));
}

WireEvent lobby_roster_wire_event(std::int64_t thread_id, std::vector<tosk_protocol::RosterEntry> roster) {
  return roster_event(fmt::format("#{}", thread_id), std::nullopt, roster_members(std::move(roster)));
}

WireEvent cohort_lobby_roster_wire_event(std::int64_t cohort_id, std::vector<tosk_protocol::RosterEntry> roster) {
  return roster_event(fmt::format("c#{}", cohort_id), std::nullopt, roster_members(std::move(roster)));
}

}  // namespace tosk_daemon::react::wire_events
