// The first check of a nick a user types, before the full nick rules run
// where the nick is used. Pure.
#pragma once

#include <string>
#include <string_view>

#include "tosk_protocol/error.h"

namespace tosk_platform::validate {

// The text without leading and trailing white space, or the error (code
// "bad_nick") "nick must not be empty" when nothing remains.
tosk_protocol::Result<std::string> validate_local_nick(std::string_view text);

}  // namespace tosk_platform::validate
