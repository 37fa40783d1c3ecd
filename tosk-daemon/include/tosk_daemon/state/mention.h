// Whether an inbound message mentions the user: the user's nick occurs in the
// message's text as a word of its own ("hi @alice!" does, "malice" and
// "alice_bot" do not), letter case ignored. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tosk_protocol/event.h"

namespace tosk_daemon::state::mention {

// The text searched for a mention: a chat line's or a direct message's text,
// a board thread's or reply's text, a notice's message, an invitation's
// text; none for every other kind.
std::optional<std::string_view> searchable_text(const tosk_protocol::wire::WireEvent& event);

// Lower-cases for matching. ASCII letters, and the two non-ASCII characters
// whose lower case holds ASCII letters (KELVIN SIGN gives "k", LATIN
// CAPITAL LETTER I WITH DOT ABOVE gives "i" and a combining dot); a nick is
// ASCII, so no other character can change whether it matches.
std::string fold_case(std::string_view text);

// True when some occurrence of `nick` in `text` (both case-folded) has no
// word byte (ASCII letter, digit, "_") right before or right after it. An
// empty nick mentions nothing.
bool mentions(std::string_view text, std::string_view nick);

// `mentions` over the event's searchable text; false for kinds without one.
bool event_mentions(const tosk_protocol::wire::WireEvent& event, std::string_view nick);

}  // namespace tosk_daemon::state::mention
