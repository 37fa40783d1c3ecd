/*
 * Holds the user's focus, a room or a peer, behind an async mutex in FocusSlot, and turns it into
 * a protocol record, a conversation or a FocusChanged event.
 */
#include "tosk_daemon/state/focus.h"

namespace tosk_daemon::state {

namespace types {

tosk_protocol::FocusTarget FocusTarget::to_record() const {
  return is_room() ? tosk_protocol::FocusTarget::of_room(text_)
                   : tosk_protocol::FocusTarget::of_peer(text_);
}

}  // namespace types

namespace focus {

std::optional<tosk_protocol::Convo> convo_of(const std::optional<types::FocusTarget>& focus) {
  if (!focus) return std::nullopt;
  if (focus->is_room()) return tosk_protocol::Convo::parse_room_id(focus->text());
  // Any focus that is not a room is taken as a direct conversation named by its text.
  return tosk_protocol::Convo(tosk_protocol::convo::Dm{focus->text()});
}

tosk_protocol::wire::WireEvent changed_event(const std::optional<types::FocusTarget>& focus) {
  tosk_protocol::wire::payloads::FocusChangedData data;
  // Without a focus the event is sent with both room and peer left at their defaults.
  if (focus) {
    auto rec = focus->to_record();
    data.room = std::move(rec.room);
    data.peer = std::move(rec.peer);
  }
  return tosk_protocol::wire::WireEvent::FocusChanged{std::move(data)};
}

rt::Task<std::optional<types::FocusTarget>> FocusSlot::get() {
  auto guard = co_await mu_.lock();
  co_return focus_;
}

rt::Task<void> FocusSlot::set(std::optional<types::FocusTarget> focus) {
  auto guard = co_await mu_.lock();
  // The old focus ends up in the parameter, which outlives the guard, so it is destroyed with the
  // lock released.
  std::swap(focus_, focus);
}

rt::Task<bool> FocusSlot::clear_if_room(std::string room_id) {
  auto guard = co_await mu_.lock();
  // Clears only while the focus is still this exact room, so a focus moved elsewhere meanwhile is
  // kept.
  if (!focus_ || !focus_->is_room() || focus_->text() != room_id) co_return false;
  focus_.reset();
  co_return true;
}

}  // namespace focus
}  // namespace tosk_daemon::state
