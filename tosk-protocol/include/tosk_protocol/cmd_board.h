// The local commands of the public board, private rooms, lobbies and claims.
// Plain values; thread-safe to copy. Board thread, reply and cohort ids are
// signed 64-bit; a private room id is "rdz_" and 32 hex digits. The value
// rules the daemon applies to these fields are in cmd_rules.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "tosk_protocol/codec/codec.h"

namespace tosk_protocol::cmd {

// ---- board -----------------------------------------------------------------

struct BbsPost {
  // The wire name is what `Cmd::name` returns and what `cmd_names` collects, so logs, consent
  // prompts and error texts show it.
  static constexpr std::string_view wire_name = "bbs_post";
  static constexpr std::string_view type_name = "BbsPost";
  std::string subject;
  std::string text;
  // The order in this tuple is the order the fields are written after the command's tag in binary
  // form, so reordering it changes the wire format.
  static constexpr auto fields() {
    return std::tuple{Field{"subject", &BbsPost::subject}, Field{"text", &BbsPost::text}};
  }
  friend bool operator==(const BbsPost&, const BbsPost&) = default;
};

// One page of threads; `before_id` is the page cursor.
struct BbsList {
  static constexpr std::string_view wire_name = "bbs_list";
  static constexpr std::string_view type_name = "BbsList";
  // `limit` and `before_id` are both optional; `before_id` is the page cursor mentioned above.
  std::optional<std::uint32_t> limit;
  std::optional<std::int64_t> before_id;
  static constexpr auto fields() {
    return std::tuple{Field{"limit", &BbsList::limit}, Field{"before_id", &BbsList::before_id}};
  }
  friend bool operator==(const BbsList&, const BbsList&) = default;
};

struct BbsSubscribe {
  static constexpr std::string_view wire_name = "bbs_subscribe";
  static constexpr std::string_view type_name = "BbsSubscribe";
  // `since_id` is optional, like the other cursors here.
  std::optional<std::int64_t> since_id;
  static constexpr auto fields() { return std::tuple{Field{"since_id", &BbsSubscribe::since_id}}; }
  friend bool operator==(const BbsSubscribe&, const BbsSubscribe&) = default;
};

struct BbsReply {
  static constexpr std::string_view wire_name = "bbs_reply";
  static constexpr std::string_view type_name = "BbsReply";
  // `thread_id` names the thread being answered; it is signed 64-bit like board ids.
  std::int64_t thread_id = 0;
  std::string subject;
  std::string text;
  static constexpr auto fields() {
    // Same rule as in `BbsPost`: `thread_id`, `subject` and `text` go on the wire in this order.
    return std::tuple{Field{"thread_id", &BbsReply::thread_id}, Field{"subject", &BbsReply::subject},
                      Field{"text", &BbsReply::text}};
  }
  friend bool operator==(const BbsReply&, const BbsReply&) = default;
};

// `kind` is "thread" or "reply"; the reader takes any text, the daemon checks.
struct BbsUpvote {
  static constexpr std::string_view wire_name = "bbs_upvote";
  static constexpr std::string_view type_name = "BbsUpvote";
  // Kept as free text so the reader accepts any string; `parse_bbs_target_kind` in bbs.h accepts
  // only "thread" or "reply", exactly.
  std::string kind;
  std::int64_t id = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"kind", &BbsUpvote::kind}, Field{"id", &BbsUpvote::id}};
  }
  friend bool operator==(const BbsUpvote&, const BbsUpvote&) = default;
};

struct BbsThread {
  static constexpr std::string_view wire_name = "bbs_thread";
  static constexpr std::string_view type_name = "BbsThread";
  // `id` is the thread to fetch, a signed 64-bit board id.
  std::int64_t id = 0;
  static constexpr auto fields() { return std::tuple{Field{"id", &BbsThread::id}}; }
  friend bool operator==(const BbsThread&, const BbsThread&) = default;
};

struct BbsDelete {
  static constexpr std::string_view wire_name = "bbs_delete";
  static constexpr std::string_view type_name = "BbsDelete";
  // Free text like `BbsUpvote::kind`; it is not checked when the command is read.
  std::string kind;
  std::int64_t id = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"kind", &BbsDelete::kind}, Field{"id", &BbsDelete::id}};
  }
  friend bool operator==(const BbsDelete&, const BbsDelete&) = default;
};

// ---- rooms -----------------------------------------------------------------

// Open a private room with `nick`.
struct RoomNew {
  static constexpr std::string_view wire_name = "room_new";
  static constexpr std::string_view type_name = "RoomNew";
  // The other side of the room, given as plain text rather than a `Nick`.
  std::string nick;
  static constexpr auto fields() { return std::tuple{Field{"nick", &RoomNew::nick}}; }
  friend bool operator==(const RoomNew&, const RoomNew&) = default;
};

struct RoomAccept {
  static constexpr std::string_view wire_name = "room_accept";
  static constexpr std::string_view type_name = "RoomAccept";
  // The id is carried as plain text; its "rdz_" form is not checked by this type.
  std::string room_id;
  static constexpr auto fields() { return std::tuple{Field{"room_id", &RoomAccept::room_id}}; }
  friend bool operator==(const RoomAccept&, const RoomAccept&) = default;
};

struct RoomLeave {
  static constexpr std::string_view wire_name = "room_leave";
  static constexpr std::string_view type_name = "RoomLeave";
  std::string room_id;
  static constexpr auto fields() { return std::tuple{Field{"room_id", &RoomLeave::room_id}}; }
  friend bool operator==(const RoomLeave&, const RoomLeave&) = default;
};

struct RoomDestroy {
  static constexpr std::string_view wire_name = "room_destroy";
  static constexpr std::string_view type_name = "RoomDestroy";
  std::string room_id;
  static constexpr auto fields() { return std::tuple{Field{"room_id", &RoomDestroy::room_id}}; }
  friend bool operator==(const RoomDestroy&, const RoomDestroy&) = default;
};

struct RoomList {
  static constexpr std::string_view wire_name = "room_list";
  // Carries no data, so it declares `unit` instead of `fields()`; any two values compare equal.
  static constexpr bool unit = true;
  friend bool operator==(RoomList, RoomList) = default;
};

struct RoomMessages {
  static constexpr std::string_view wire_name = "room_messages";
  static constexpr std::string_view type_name = "RoomMessages";
  std::string room_id;
  static constexpr auto fields() { return std::tuple{Field{"room_id", &RoomMessages::room_id}}; }
  friend bool operator==(const RoomMessages&, const RoomMessages&) = default;
};

struct RoomTranscript {
  static constexpr std::string_view wire_name = "room_transcript";
  static constexpr std::string_view type_name = "RoomTranscript";
  std::string room_id;
  static constexpr auto fields() { return std::tuple{Field{"room_id", &RoomTranscript::room_id}}; }
  friend bool operator==(const RoomTranscript&, const RoomTranscript&) = default;
};

// ---- lobbies ---------------------------------------------------------------

struct LobbyJoin {
  static constexpr std::string_view wire_name = "lobby_join";
  static constexpr std::string_view type_name = "LobbyJoin";
  // Joins the lobby of the board thread with this id.
  std::int64_t thread_id = 0;
  static constexpr auto fields() { return std::tuple{Field{"thread_id", &LobbyJoin::thread_id}}; }
  friend bool operator==(const LobbyJoin&, const LobbyJoin&) = default;
};

struct LobbyLeave {
  static constexpr std::string_view wire_name = "lobby_leave";
  // Has no room id or thread id, so it declares `unit` and there is nothing to compare.
  static constexpr bool unit = true;
  friend bool operator==(LobbyLeave, LobbyLeave) = default;
};

struct LobbyCurrent {
  static constexpr std::string_view wire_name = "lobby_current";
  // Carries no data; it only asks about the caller's current lobby, so it declares `unit`.
  static constexpr bool unit = true;
  friend bool operator==(LobbyCurrent, LobbyCurrent) = default;
};

struct CohortLobbyJoin {
  static constexpr std::string_view wire_name = "cohort_lobby_join";
  static constexpr std::string_view type_name = "CohortLobbyJoin";
  // A cohort id, separate from the board thread ids that `LobbyJoin` takes.
  std::int64_t cohort_id = 0;
  static constexpr auto fields() { return std::tuple{Field{"cohort_id", &CohortLobbyJoin::cohort_id}}; }
  friend bool operator==(const CohortLobbyJoin&, const CohortLobbyJoin&) = default;
};

// ---- claims ----------------------------------------------------------------

// Take (or with `release`, give up) the relay-held lease named `key`.
struct Claim {
  static constexpr std::string_view wire_name = "claim";
  static constexpr std::string_view type_name = "Claim";
  std::string key;
  // `ttl_secs` is optional; `release` defaults to false, so a Claim built without it takes the
  // lease rather than giving it up.
  std::optional<std::uint32_t> ttl_secs;
  bool release = false;
  static constexpr auto fields() {
    return std::tuple{Field{"key", &Claim::key}, Field{"ttl_secs", &Claim::ttl_secs},
                      Field{"release", &Claim::release}};
  }
  friend bool operator==(const Claim&, const Claim&) = default;
};

struct Claims {
  static constexpr std::string_view wire_name = "claims";
  // Carries no data; it is a request to list claims, so it declares `unit`.
  static constexpr bool unit = true;
  friend bool operator==(Claims, Claims) = default;
};

}  // namespace tosk_protocol::cmd
