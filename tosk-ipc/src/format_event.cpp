/*
 * Wraps the view library's event formatter and keeps only the text; an event it does not format
 * gives nothing.
 */
#include "tosk_ipc/format_event.h"

#include "tosk_view/format.h"

namespace tosk_ipc {

std::optional<FormattedLine> format_event(const tosk_protocol::wire::WireEvent& event) {
  auto line = tosk_view::format::format_event(event);
  if (!line) return std::nullopt;
  return FormattedLine{std::move(line->text)};
}

}  // namespace tosk_ipc
