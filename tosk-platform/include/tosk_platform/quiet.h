// The quiet settings (door policy) the relay keeps per nick: the local check
// of an axis and value, and the two requests over the relay's HTTPS
// interface with the session token. `get` and `set` block.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_config/env.h"
#include "tosk_platform/relay_call.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/records_quiet.h"

namespace tosk_platform::quiet {

// Nothing, or the refusal as plain text: "unknown axis `…` — expected one
// of: …" or "`…` takes …, not `…`".
std::expected<void, std::string> validate(std::string_view axis, std::string_view value);

// GET {origin}/auth/nick/quiet: every nick's settings, sorted by nick bytes.
tosk_protocol::Result<std::vector<tosk_protocol::NickQuiet>> get(
    std::string_view origin, std::string_view token, const tosk_config::Env& env = tosk_config::Env::process());

// POST {origin}/auth/nick/quiet {"<axis>":value,"nick":nick}; an invalid
// setting is refused before anything is sent.
tosk_protocol::Status set(std::string_view origin, std::string_view token, std::string_view nick,
                          std::string_view axis, std::string_view value,
                          const tosk_config::Env& env = tosk_config::Env::process());

// The error for a reply other than 200: "{error} (HTTP {status})", or the
// older-release text when the reply names no error.
tosk_protocol::Error refusal(long status, const relay_call::Json& body);

}  // namespace tosk_platform::quiet
