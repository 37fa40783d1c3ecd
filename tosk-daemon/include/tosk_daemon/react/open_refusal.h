// The log line of an envelope the opener refused, within the rate limit of
// remote faults: a relay can send refused envelopes without end. An
// envelope sealed to another device is worth no line at all.
#pragma once

#include <string_view>

#include "tosk_daemon/relay/relay_seal.h"
#include "tosk_daemon/state/repeated_faults.h"

namespace tosk_daemon::react {

// `relay_from` is the sender the relay named.
void log_refusal(state::RepeatedFaults& faults, const relay_seal::Refusal& why, std::string_view relay_from);

}  // namespace tosk_daemon::react
