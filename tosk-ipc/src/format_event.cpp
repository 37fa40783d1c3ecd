#include "tosk_ipc/format_event.h"

namespace tosk_ipc {

std::optional<FormattedLine> format_event(const tosk_protocol::wire::WireEvent& event) {
  return FormattedLine{tosk_protocol::to_json_text(event)};
}

}  // namespace tosk_ipc
