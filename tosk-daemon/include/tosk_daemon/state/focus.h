// The conversation the user is focused on: a room (by room id) or a peer (by
// nick), or nothing. It decides where a bare send goes and which conversation
// the consent check looks at. `FocusSlot` keeps the current focus behind an
// async mutex; the pure helpers turn a focus into its conversation and into
// the event that announces it.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "tosk_daemon/rt/async_mutex.h"
#include "tosk_protocol/convo.h"
#include "tosk_protocol/event.h"
#include "tosk_protocol/records_focus.h"

namespace tosk_daemon::state {

namespace types {

class FocusTarget {
 public:
  enum class Kind { room, peer };

  static FocusTarget room(std::string room_id) { return FocusTarget(Kind::room, std::move(room_id)); }
  static FocusTarget peer(std::string nick) { return FocusTarget(Kind::peer, std::move(nick)); }

  Kind kind() const { return kind_; }
  bool is_room() const { return kind_ == Kind::room; }
  // The room id or the nick.
  const std::string& text() const { return text_; }

  // The record form clients see: exactly one member set.
  tosk_protocol::FocusTarget to_record() const;

  friend bool operator==(const FocusTarget&, const FocusTarget&) = default;

 private:
  FocusTarget(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace types

namespace focus {

// A room focus gives its room id parsed as a room (none when it does not
// parse, an empty id included); a peer focus the direct conversation.
std::optional<tosk_protocol::Convo> convo_of(const std::optional<types::FocusTarget>& focus);

// `FocusChanged` with `room` or `peer` set, or both empty for no focus.
tosk_protocol::wire::WireEvent changed_event(const std::optional<types::FocusTarget>& focus);

class FocusSlot {
 public:
  explicit FocusSlot(rt::Executor ex) : mu_(std::move(ex)) {}

  rt::Task<std::optional<types::FocusTarget>> get();
  rt::Task<void> set(std::optional<types::FocusTarget> focus);
  // Clears the focus only when it is that room; true when it did.
  rt::Task<bool> clear_if_room(std::string room_id);

 private:
  rt::AsyncMutex mu_;
  std::optional<types::FocusTarget> focus_;  // guarded by mu_
};

}  // namespace focus
}  // namespace tosk_daemon::state
