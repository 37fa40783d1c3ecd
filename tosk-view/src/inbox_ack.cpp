#include "tosk_view/inbox_ack.h"

#include <algorithm>

namespace tosk_view::inbox {

std::optional<std::uint64_t> ack_through(std::span<const tosk_protocol::InboxMessage> shown,
                                         std::span<const tosk_protocol::InboxMessage> unread) {
  if (shown.empty()) return std::nullopt;
  // The daemon resolved what the user typed ("al", "@ali") to one key.
  const std::string& convo = shown.front().convo;
  const std::uint64_t highest =
      std::ranges::max(shown, {}, &tosk_protocol::InboxMessage::seq).seq;
  std::optional<std::uint64_t> through;
  for (const auto& m : unread) {
    if (m.convo != convo || m.seq > highest) break;
    through = m.seq;
  }
  return through;
}

}  // namespace tosk_view::inbox
