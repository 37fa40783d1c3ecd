// `Cmd`: the closed set of requests a local client can make of the daemon.
// The position of an alternative is its binary tag, so the order below is wire
// format and must never change; new commands go at the end. Binary form: the
// index as a varint, then the command's fields in order (`encode`,
// `decode<Cmd>` from codec.h). Commands are read from JSON only by the web
// cockpit's bridge (`Cmd::from_json`); nothing writes them as JSON. Plain
// values; thread-safe to copy.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string_view>

#include "tosk_protocol/cmd_board.h"
#include "tosk_protocol/cmd_message.h"
#include "tosk_protocol/cmd_session.h"
#include "tosk_protocol/cmd_types.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/json_reader.h"

namespace tosk_protocol::cmd {

struct Cmd : OneOf<Subscribe,        // 0
                   Shutdown,         // 1
                   Status,           // 2
                   Whoami,           // 3
                   IdCard,           // 4
                   Snapshot,         // 5
                   Login,            // 6
                   Logout,           // 7
                   Whois,            // 8
                   BbsPost,          // 9
                   BbsList,          // 10
                   BbsSubscribe,     // 11
                   BbsReply,         // 12
                   BbsUpvote,        // 13
                   BbsThread,        // 14
                   RoomNew,          // 15
                   RoomAccept,       // 16
                   RoomLeave,        // 17
                   RoomDestroy,      // 18
                   RoomList,         // 19
                   RoomMessages,     // 20
                   RoomTranscript,   // 21
                   LobbyJoin,        // 22
                   LobbyLeave,       // 23
                   LobbyCurrent,     // 24
                   Send,             // 25
                   NetDiag,          // 26
                   Inbox,            // 27
                   Focus,            // 28
                   Quiet,            // 29
                   PrefsSet,         // 30
                   ContactAdd,       // 31
                   ContactRemove,    // 32
                   ContactsList,     // 33
                   FileSend,         // 34
                   FileList,         // 35
                   FileAccept,       // 36
                   FileReject,       // 37
                   FileCancel,       // 38
                   Attach,           // 39
                   Detach,           // 40
                   InboxList,        // 41
                   Hello,            // 42
                   PolicyPending,    // 43
                   PolicyDecide,     // 44
                   InboxAck,         // 45
                   Recv,             // 46
                   ContactVerify,    // 47
                   BbsDelete,        // 48
                   AttachRecords,    // 49
                   EventsSnapshot,   // 50
                   Claim,            // 51
                   Claims,           // 52
                   CohortLobbyJoin,  // 53
                   QuietPolicyGet,   // 54
                   QuietPolicySet,   // 55
                   InboxMark>        // 56
{
  using OneOf::OneOf;
  TOSK_ONE_OF_OUT_OF_LINE(Cmd);
  static constexpr std::string_view type_name = "Cmd";

  // The wire name ("status", "bbs_post", ...): how logs, consent prompts and
  // error texts show a command.
  std::string_view name() const { return wire_name(); }

  // True for the commands a socket server answers on the connection itself
  // (they start, stop or describe that connection's stream and caller).
  bool connection_bound() const {
    return is<Subscribe>() || is<Attach>() || is<Detach>() || is<Hello>() || is<AttachRecords>();
  }

  // Reads one complete JSON document: externally tagged, no defaults, unknown
  // members skipped, nothing but whitespace after it. On failure the error's
  // display() is the text to show the caller.
  static std::expected<Cmd, JsonError> from_json(std::string_view text);
};

}  // namespace tosk_protocol::cmd

namespace tosk_protocol {
TOSK_CODEC_OUT_OF_LINE(cmd::Cmd);
}  // namespace tosk_protocol

namespace tosk_protocol::cmd {

inline constexpr std::size_t cmd_count = std::variant_size_v<Cmd::variant_type>;
static_assert(cmd_count == 57);

// Wire names by index.
inline constexpr auto cmd_names = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{
      std::variant_alternative_t<I, Cmd::variant_type>::wire_name...};
}(std::make_index_sequence<cmd_count>{});

}  // namespace tosk_protocol::cmd
