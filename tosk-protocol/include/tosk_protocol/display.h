// Text from peers, the relay or agents made safe to print on a terminal: the
// characters a terminal acts on (controls, the C1 range that holds CSI, and
// the bidirectional marks that reorder what is shown) and bytes that are not
// UTF-8 become visible escapes, so outside text cannot move the cursor,
// retitle the window or forge a line; and a text quoted as one word for a
// command a user pastes into a shell. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tosk_protocol {

// The length of the well-formed UTF-8 sequence at s[i] (1 for ASCII), with
// its code point in `cp`; 0 when the bytes there are not one (a stray or
// truncated byte, an overlong form, a surrogate, beyond U+10FFFF).
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp);

// True for the code points a terminal acts on rather than shows: C0, DEL,
// C1 and the bidirectional controls (U+061C, U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069).
bool is_display_control(char32_t cp);

// "\n", "\r", "\t" as such; other C0 as "\x.."; DEL, C1 and the
// bidirectional controls as "\u...."; bytes that are not UTF-8 as "\x..".
// Everything else, backslashes included, stays as it is.
std::string escape_display(std::string_view s);
// The same, appended to `out`.
void append_display(std::string& out, std::string_view s);

// `text` as one word for a POSIX shell: single-quoted, each ' as '\''.
std::string shell_quote(std::string_view text);

}  // namespace tosk_protocol
