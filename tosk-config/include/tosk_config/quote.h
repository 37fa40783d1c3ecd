// A text in double quotes as error messages and the settings dump show it:
// double quote, backslash and control characters escaped, so a hostile value
// cannot break the line it is printed in. Pure.
#pragma once

#include <string>
#include <string_view>

namespace tosk_config {

// "\"", "\\", "\n", "\r", "\t", "\0" as such; other control characters, DEL
// and bytes that are not UTF-8 as "\u{..}" / "\x.." escapes.
std::string quote(std::string_view text);

}  // namespace tosk_config
