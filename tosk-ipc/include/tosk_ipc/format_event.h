// The one-line rendering of an event that the client library's draining uses
// until the command line supplies its own formatter. Pure; thread-safe.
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

// The event's compact JSON text: one line, since JSON escapes line feeds and
// the escape character, so text from peers cannot forge lines or send
// terminal escape sequences.
std::optional<FormattedLine> format_event(const tosk_protocol::wire::WireEvent& event);

}  // namespace tosk_ipc
