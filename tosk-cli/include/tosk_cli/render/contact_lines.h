// Human lines of `tosk contacts`, `tosk add`, `tosk verify`, `tosk pending`,
// `tosk approve` and `tosk deny`. A contact's state comes from its two keys:
// the one the daemon routes to and the one the user confirmed. Keys, nicks,
// agent labels and prompt summaries are escaped for the terminal. Pure;
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_protocol/event_payloads.h"
#include "tosk_protocol/response.h"

namespace tosk_cli::contacts {

// The first 8 characters and "…" (also for a shorter key), or "(none known)".
std::string short_key(const std::optional<std::string>& key);

// "{nick}: {verified|stale-pin|unconfirmable|unverified}{detail}".
std::string contact_line(const tosk_protocol::wire::payloads::ContactTrust& contact);

// No lines for another reply; the stale-pin note once when any contact is.
std::vector<std::string> contacts_lines(const tosk_protocol::CmdResponse& reply);

}  // namespace tosk_cli::contacts

namespace tosk_cli::dispatch {

// "added {} to contacts", then the routing key's picture and how to verify it.
std::vector<std::string> contact_added_lines(const tosk_protocol::CmdResponse& reply);

// "{} verified ✓", or the mismatch warning with the routing key's picture.
std::vector<std::string> contact_verified_lines(const tosk_protocol::CmdResponse& reply);
// The same for the fingerprint `typed`; a match on a prefix of the key adds
// how many of its digits were compared.
std::vector<std::string> contact_verified_lines(const tosk_protocol::CmdResponse& reply, std::string_view typed);

// One line per waiting consent prompt, or "nothing waiting on you".
std::vector<std::string> pending_lines(const tosk_protocol::CmdResponse& reply);

// "approved {token}" or "denied {token}" with what follows; empty when the
// daemon did not resolve the token (the caller reports that as an error).
std::vector<std::string> policy_decided_lines(const tosk_protocol::CmdResponse& reply, std::string_view token,
                                              bool approve);

// The error of a decision on a token that is not waiting: unknown, answered
// already or timed out.
tosk_protocol::Error no_pending_request(std::string_view token);

}  // namespace tosk_cli::dispatch
