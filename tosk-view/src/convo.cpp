/*
 * Maps a wire event to its conversation by testing its alternatives in turn. Room events parse
 * their room id. Direct messages and invitations key on the sender. Board posts and replies share
 * the single board. Cohort board events key on their cohort id. Any other kind yields none, and
 * is_chat only asks whether a conversation was found.
 */
#include "tosk_view/convo.h"

namespace tosk_view::convo {

using tosk_protocol::Convo;
using tosk_protocol::wire::WireEvent;

std::optional<Convo> convo_of(const WireEvent& event) {
  namespace c = tosk_protocol::convo;
  // Each room case returns the parse result directly, so a bad id gives none instead of falling
  // through to the checks below.
  if (auto* e = event.get_if<WireEvent::PeerMessage>()) return Convo::parse_room_id(e->value.room_id);
  if (auto* e = event.get_if<WireEvent::Roster>()) return Convo::parse_room_id(e->value.room_id);
  if (auto* e = event.get_if<WireEvent::PeerLeft>()) return Convo::parse_room_id(e->value.room_id);
  if (auto* e = event.get_if<WireEvent::Dm>()) return Convo(c::Dm{e->value.from});
  if (event.is<WireEvent::BbsPost>() || event.is<WireEvent::BbsReply>()) return Convo(c::Bbs{});
  if (auto* e = event.get_if<WireEvent::RoomInvite>()) return Convo(c::Dm{e->from});
  if (auto* e = event.get_if<WireEvent::CohortBoardPost>()) return Convo(c::CohortBoard{e->cohort_id});
  if (auto* e = event.get_if<WireEvent::CohortBoardReply>()) return Convo(c::CohortBoard{e->cohort_id});
  return std::nullopt;
}

bool is_chat(const WireEvent& event) { return convo_of(event).has_value(); }

}  // namespace tosk_view::convo
