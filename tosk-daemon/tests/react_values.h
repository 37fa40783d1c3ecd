// Small values the reactor tests build messages from: nicks, keys, room
// keys, and the text of a published notice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tosk_daemon/react/effect.h"

namespace tosk_test::react_values {

inline tosk_protocol::Nick nick(std::string_view n) { return *tosk_protocol::Nick::try_new(n); }

inline tosk_protocol::PeerKey key(std::uint8_t b) {
  tosk_protocol::PeerKey k;
  k.bytes.fill(b);
  return k;
}

inline tosk_protocol::RendezvousHash room(std::uint8_t b) {
  tosk_protocol::RendezvousHash h;
  h.bytes.fill(b);
  return h;
}

// "code: text" of a published notice, "" for any other effect.
inline std::string notice_of(const tosk_daemon::react::effect::Effect& e) {
  auto* p = std::get_if<tosk_daemon::react::effect::fx::PublishRelayed>(&e);
  if (p == nullptr) return {};
  auto* s = p->event.get_if<tosk_protocol::wire::WireEvent::System>();
  return s ? s->value.code + ": " + s->value.msg : std::string();
}

}  // namespace tosk_test::react_values
