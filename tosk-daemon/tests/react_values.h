// The text of a published notice, as the reactor tests read it, and the relay
// reducer as they call it. Nicks, keys and room hashes come from
// tosk_protocol/testing/keys.h.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "tosk_daemon/react/effect.h"
#include "tosk_daemon/react/server.h"
#include "tosk_daemon/state/repeated_faults.h"

namespace tosk_test::react_values {

// "code: text" of a published notice, "" for any other effect.
inline std::string notice_of(const tosk_daemon::react::effect::Effect& e) {
  auto* p = std::get_if<tosk_daemon::react::effect::fx::PublishRelayed>(&e);
  if (p == nullptr) return {};
  auto* s = p->event.get_if<tosk_protocol::wire::WireEvent::System>();
  return s ? s->value.code + ": " + s->value.msg : std::string();
}

// `react_server` with a rate limit of its own: no call's warnings are left
// out for another's.
inline tosk_daemon::react::effect::Effects reduce_relay(tosk_protocol::signaling::ServerMsg msg, std::int64_t now_ms) {
  tosk_daemon::state::RepeatedFaults faults;
  return tosk_daemon::react::react_server(std::move(msg), now_ms, faults);
}

}  // namespace tosk_test::react_values
