// How a failed command ends the process: its exit code, and the JSON object
// written under `-o json`. The daemon's refusals are found anywhere in an
// error chain. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "tosk_protocol/error.h"

namespace tosk_cli {

namespace exit {

// 8 for a missing relay credential (`CliError`); then by the daemon's code:
// 10 for a claim held by someone else ("claim_held"), 5 for a consent
// refusal ("policy_denied", "not_permitted"), 6 for a rate limit
// ("policy_rate_limited"), 7 for an approval required, denied or timed out;
// 1 for every other failure, including daemon codes not listed here.
std::uint32_t code_for(const tosk_protocol::Error& err);

// Ends the process at once with `code`, standard output and error flushed
// first: for the verbs whose outcome is the exit code itself (an `events`
// stream held elsewhere, a `wait` that got nothing, a lost claim, a
// `verify` that did not match). The caller may hold the standard output
// lock.
[[noreturn]] void end_process(int code);

}  // namespace exit

// {"error":{"code":N,"kind":K,"message":M}} on one line, no newline: N is
// `code_for`, K the daemon's error code or null, M the error chain as
// "Error: " prints it. Text that is not valid UTF-8 is replaced.
std::string error_json(const tosk_protocol::Error& err);

}  // namespace tosk_cli
