/*
 * Maps each protocol error code to its wire text through a table indexed by the enumerator's
 * value.
 */
#include "tosk_protocol/protocol_error.h"

namespace tosk_protocol {

std::string_view as_str(ProtocolErrorCode c) {
  static constexpr std::array<std::string_view, 35> texts = {
      "invalid", "bad_nick", "nick_claim", "no_nick", "bbs_post", "insufficient_flux", "decrypt",
      "invalid_message", "not_host", "unknown_prompt", "capacity", "peer_offline", "unknown_room",
      "full", "not_member", "chat_empty", "chat_too_long", "no_hello", "unknown_channel",
      "not_mod", "already_voted", "muted", "topic_too_long", "rate_limited", "not_found",
      "cap_reached", "db_error", "rate_limit", "not_permitted", "mailbox_full",
      "file_quota_full", "file_too_large", "unknown_device", "claim_held", "claim_not_holder"};
  // The table has 35 entries, and the index relies on enumerator order matching table order.
  return texts[static_cast<std::size_t>(c)];
}

}  // namespace tosk_protocol
