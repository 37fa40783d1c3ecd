// A text in double quotes as error messages and the settings dump show it:
// double quote, backslash and control characters escaped, so a hostile value
// cannot break the line it is printed in. Pure.
#pragma once

#include <string>
#include <string_view>

namespace tosk_config {

// "\"", "\\", "\n", "\r", "\t", "\0" as such; other control characters, DEL,
// C1 and the bidirectional controls as "\u{..}", bytes that are not UTF-8 as
// "\x..".
std::string quote(std::string_view text);

}  // namespace tosk_config
