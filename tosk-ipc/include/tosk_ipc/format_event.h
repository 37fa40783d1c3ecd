// The one-line rendering of an event that the client library's draining uses:
// the command line's own text for it. Pure; thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "tosk_protocol/event.h"

namespace tosk_ipc {

struct FormattedLine {
  std::string text;
};

// Nothing for an event that prints no line.
using EventFormatter = std::function<std::optional<FormattedLine>(const tosk_protocol::wire::WireEvent&)>;

// The text of the command line's line for the event (`tosk_view::format`),
// or nothing for the kinds it prints no line for. Outside text in it is
// escaped, so peers cannot forge lines or send terminal escape sequences.
std::optional<FormattedLine> format_event(const tosk_protocol::wire::WireEvent& event);

}  // namespace tosk_ipc
