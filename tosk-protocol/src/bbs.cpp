/*
 * Converts a BBS target kind between its command-line word and its name text; parsing accepts only
 * the exact words thread and reply.
 */
#include "tosk_protocol/bbs.h"

#include <fmt/format.h>

namespace tosk_protocol {

Result<BbsTargetKind> parse_bbs_target_kind(std::string_view text) {
  if (text == "thread") return BbsTargetKind::Thread;
  if (text == "reply") return BbsTargetKind::Reply;
  return fail("bad_arg", fmt::format("kind must be 'thread' or 'reply', got {}", text));
}

std::string_view as_str(BbsTargetKind kind) {
  return EnumNames<BbsTargetKind>::names[static_cast<std::size_t>(kind)];
}

}  // namespace tosk_protocol
