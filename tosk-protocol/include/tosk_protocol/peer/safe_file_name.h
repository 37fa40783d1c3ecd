// The rule that turns a file name received from another user into one that
// may be written to disk. Pure function; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tosk_protocol::peer {

// The last part of `name` after any "/" or "\", trimmed of Unicode white
// space; nothing when that part is empty, "." or "..", or holds a control
// character (below U+0020, or U+007F to U+009F) or bytes that are not UTF-8.
// The result can never climb out of, or name, the folder it is joined to.
// A part longer than `max_file_name_bytes` is cut to that length at a
// character boundary, keeping an extension of up to 32 bytes: file systems
// refuse names over 255 bytes, and " (n)" may still be added to make it free.
inline constexpr std::size_t max_file_name_bytes = 200;
std::optional<std::string> safe_file_name(std::string_view name);

}  // namespace tosk_protocol::peer
