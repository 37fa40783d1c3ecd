// The text of a published notice, as the reactor tests read it. Nicks, keys
// and room hashes come from tosk_protocol/testing/keys.h.
#pragma once

#include <string>

#include "tosk_daemon/react/effect.h"

namespace tosk_test::react_values {

// "code: text" of a published notice, "" for any other effect.
inline std::string notice_of(const tosk_daemon::react::effect::Effect& e) {
  auto* p = std::get_if<tosk_daemon::react::effect::fx::PublishRelayed>(&e);
  if (p == nullptr) return {};
  auto* s = p->event.get_if<tosk_protocol::wire::WireEvent::System>();
  return s ? s->value.code + ": " + s->value.msg : std::string();
}

}  // namespace tosk_test::react_values
