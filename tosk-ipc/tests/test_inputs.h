// Inputs the client tests share: an empty environment and a plain system event.
#pragma once

#include <string>

#include "tosk_ipc/testing/env.h"
#include "tosk_protocol/event.h"

namespace tosk_test {

using tosk_ipc::testing::env_of;

inline const tosk_ipc::EnvLookup no_env = env_of({});

inline tosk_protocol::wire::WireEvent system_event(std::string msg) {
  using tosk_protocol::wire::WireEvent;
  return WireEvent{WireEvent::System{tosk_protocol::wire::payloads::SystemNotice::info("note", std::move(msg))}};
}

}  // namespace tosk_test
