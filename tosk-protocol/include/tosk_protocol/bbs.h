// Board records as the relay reports them: threads, replies, the target of an
// upvote or deletion, and the chat lines of thread and cohort lobbies. Plain
// values; thread-safe to copy.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/flux.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/time.h"

namespace tosk_protocol {

struct BbsThread {
  std::int64_t id = 0;
  Nick nick;
  std::string subject;
  std::string text;
  TimestampSecs ts = 0;
  Flux pot;
  std::uint32_t upvotes = 0;
  std::uint32_t reply_count = 0;
  TimestampSecs last_reply_ts = 0;

  static constexpr auto fields() {
    return std::tuple{Field{"id", &BbsThread::id},
                      Field{"nick", &BbsThread::nick},
                      Field{"subject", &BbsThread::subject},
                      Field{"text", &BbsThread::text},
                      Field{"ts", &BbsThread::ts},
                      Field{"pot", &BbsThread::pot},
                      Field{"upvotes", &BbsThread::upvotes},
                      Field{"reply_count", &BbsThread::reply_count},
                      Field{"last_reply_ts", &BbsThread::last_reply_ts}};
  }
  friend bool operator==(const BbsThread&, const BbsThread&) = default;
};

struct BbsReply {
  std::int64_t id = 0;
  std::int64_t thread_id = 0;
  Nick nick;
  std::string subject;
  std::string text;
  TimestampSecs ts = 0;
  Flux pot;
  std::uint32_t upvotes = 0;

  static constexpr auto fields() {
    return std::tuple{Field{"id", &BbsReply::id},
                      Field{"thread_id", &BbsReply::thread_id},
                      Field{"nick", &BbsReply::nick},
                      Field{"subject", &BbsReply::subject},
                      Field{"text", &BbsReply::text},
                      Field{"ts", &BbsReply::ts},
                      Field{"pot", &BbsReply::pot},
                      Field{"upvotes", &BbsReply::upvotes}};
  }
  friend bool operator==(const BbsReply&, const BbsReply&) = default;
};

// What an upvote or a deletion aims at.
enum class BbsTargetKind : std::uint8_t { Thread, Reply };

template <>
struct EnumNames<BbsTargetKind> {
  static constexpr std::array<std::string_view, 2> names = {"thread", "reply"};
};

// "thread" or "reply", exactly (case and spaces count). Anything else fails
// with code "bad_arg" and "kind must be 'thread' or 'reply', got {text}".
Result<BbsTargetKind> parse_bbs_target_kind(std::string_view text);

// "thread" or "reply".
std::string_view as_str(BbsTargetKind kind);

// One line said in a thread lobby; `ts` in milliseconds.
struct ThreadChatEntry {
  std::int64_t id = 0;
  std::int64_t thread_id = 0;
  Nick nick;
  std::string text;
  TimestampMs ts = 0;

  static constexpr auto fields() {
    return std::tuple{Field{"id", &ThreadChatEntry::id},
                      Field{"thread_id", &ThreadChatEntry::thread_id},
                      Field{"nick", &ThreadChatEntry::nick},
                      Field{"text", &ThreadChatEntry::text},
                      Field{"ts", &ThreadChatEntry::ts}};
  }
  friend bool operator==(const ThreadChatEntry&, const ThreadChatEntry&) = default;
};

// One line said in a cohort lobby; `ts` in milliseconds.
struct CohortChatEntry {
  std::int64_t id = 0;
  std::int64_t cohort_id = 0;
  Nick nick;
  std::string text;
  TimestampMs ts = 0;

  static constexpr auto fields() {
    return std::tuple{Field{"id", &CohortChatEntry::id},
                      Field{"cohort_id", &CohortChatEntry::cohort_id},
                      Field{"nick", &CohortChatEntry::nick},
                      Field{"text", &CohortChatEntry::text},
                      Field{"ts", &CohortChatEntry::ts}};
  }
  friend bool operator==(const CohortChatEntry&, const CohortChatEntry&) = default;
};

}  // namespace tosk_protocol
