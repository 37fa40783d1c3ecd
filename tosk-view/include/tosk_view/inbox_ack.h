// How far viewing one conversation's inbox listing marks messages read. A
// consumer has one cursor across all conversations, so acknowledging a
// listing's highest seq would also swallow older unread messages of other
// conversations. The rule: walk the consumer's unread records in seq order
// while each belongs to the shown conversation and is not newer than what was
// shown; acknowledge through the last one passed. The command line and the
// cockpit both use it. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tosk_protocol/records_inbox.h"

namespace tosk_view::inbox {

// `shown`: the messages of the conversation listing (they carry the daemon's
// resolved conversation key). `unread`: the consumer's records after its
// cursor, in seq order (the summary listing). None when nothing was shown or
// the first unread record is not one of the shown conversation's.
std::optional<std::uint64_t> ack_through(std::span<const tosk_protocol::InboxMessage> shown,
                                         std::span<const tosk_protocol::InboxMessage> unread);

}  // namespace tosk_view::inbox
