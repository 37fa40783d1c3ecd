// The client event: what the daemon tells its local clients, stores in inbox
// records and streams to the cockpit. Exactly one of 25 kinds; a kind's index
// is its binary tag and its name the JSON key ({"Dm":{...}}).
//
// Binary: the tag as a varint, then the kind's content with no length. The
// writer is a pure function of the content (inbox record ids hash it), so
// equal events always give identical bytes. Events are read back only from
// the binary form; both JSON forms are written, never parsed.
//
// Lists (`EventList`) and maps from text to lists (`EventMap`) encode through
// the same codec. Plain values: copy freely, encode from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_protocol/bbs.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/event_payloads.h"
#include "tosk_protocol/flux.h"
#include "tosk_protocol/protocol_error.h"
#include "tosk_protocol/time.h"

namespace tosk_protocol::wire {

// The kinds, one type each, named as their JSON keys.
namespace ev {

// A compile-time kind name usable as a template argument.
template <std::size_t N>
struct KindName {
  char text[N];
  constexpr KindName(const char (&s)[N]) {  // NOLINT: implicit by design
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// A kind that carries one value: JSON {"Name":value}, binary tag then value.
template <KindName Name, class T>
struct Carry {
  static constexpr std::string_view wire_name = Name.view();
  static constexpr bool newtype = true;
  T value{};
  friend bool operator==(const Carry&, const Carry&) = default;
};

using PeerMessage = Carry<"PeerMessage", payloads::PeerMessageData>;
using Dm = Carry<"Dm", payloads::DmData>;
using Roster = Carry<"Roster", payloads::RosterData>;
using PeerLeft = Carry<"PeerLeft", payloads::PeerLeftData>;
using BbsPost = Carry<"BbsPost", tosk_protocol::BbsThread>;
using BbsReply = Carry<"BbsReply", tosk_protocol::BbsReply>;
// The balance as decimal text: exact at any size, a JSON string.
using BbsFlux = Carry<"BbsFlux", Flux>;
using Error = Carry<"Error", ProtocolError>;
using System = Carry<"System", payloads::SystemNotice>;
using FocusChanged = Carry<"FocusChanged", payloads::FocusChangedData>;
using LobbyCurrent = Carry<"LobbyCurrent", payloads::LobbyCurrentData>;
using LobbyReset = Carry<"LobbyReset", payloads::LobbyResetData>;
using RoomList = Carry<"RoomList", payloads::RoomListData>;
using RelayState = Carry<"RelayState", payloads::RelayStateData>;
using Auth = Carry<"Auth", payloads::AuthStatusData>;
using DeliveryConfirmed = Carry<"DeliveryConfirmed", payloads::DeliveryConfirmedData>;
// Lobby member nicks as plain text: no nick rules on read.
using LobbyMemberOnline = Carry<"LobbyMemberOnline", std::string>;
using LobbyMemberOffline = Carry<"LobbyMemberOffline", std::string>;

struct FileOffer {
  static constexpr std::string_view wire_name = "FileOffer";
  std::string transfer_id;
  std::string from;
  std::string name;
  std::uint64_t size_bytes = 0;

  static constexpr auto fields() {
    return std::tuple{Field{"transfer_id", &FileOffer::transfer_id},
                      Field{"from", &FileOffer::from}, Field{"name", &FileOffer::name},
                      Field{"size_bytes", &FileOffer::size_bytes}};
  }
  friend bool operator==(const FileOffer&, const FileOffer&) = default;
};

struct FileProgress {
  static constexpr std::string_view wire_name = "FileProgress";
  std::string transfer_id;
  payloads::TransferDirection direction = payloads::TransferDirection::Sending;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;

  static constexpr auto fields() {
    return std::tuple{Field{"transfer_id", &FileProgress::transfer_id},
                      Field{"direction", &FileProgress::direction},
                      Field{"done_bytes", &FileProgress::done_bytes},
                      Field{"total_bytes", &FileProgress::total_bytes}};
  }
  friend bool operator==(const FileProgress&, const FileProgress&) = default;
};

struct FileDone {
  static constexpr std::string_view wire_name = "FileDone";
  std::string transfer_id;
  std::string name;
  // Where the file was saved.
  std::string dest;

  static constexpr auto fields() {
    return std::tuple{Field{"transfer_id", &FileDone::transfer_id},
                      Field{"name", &FileDone::name}, Field{"dest", &FileDone::dest}};
  }
  friend bool operator==(const FileDone&, const FileDone&) = default;
};

struct FileError {
  static constexpr std::string_view wire_name = "FileError";
  std::string transfer_id;
  std::string reason;

  static constexpr auto fields() {
    return std::tuple{Field{"transfer_id", &FileError::transfer_id},
                      Field{"reason", &FileError::reason}};
  }
  friend bool operator==(const FileError&, const FileError&) = default;
};

// An invitation to a private room ("rdz_" and 32 hex digits); `text` is a
// ready-made sentence for people.
struct RoomInvite {
  static constexpr std::string_view wire_name = "RoomInvite";
  std::string room_id;
  std::string from;
  std::optional<std::string> name;
  TimestampMs ts = 0;
  std::string text;

  static constexpr auto fields() {
    return std::tuple{Field{"room_id", &RoomInvite::room_id}, Field{"from", &RoomInvite::from},
                      Field{"name", &RoomInvite::name}, Field{"ts", &RoomInvite::ts},
                      Field{"text", &RoomInvite::text}};
  }
  friend bool operator==(const RoomInvite&, const RoomInvite&) = default;
};

struct CohortBoardPost {
  static constexpr std::string_view wire_name = "CohortBoardPost";
  std::int64_t cohort_id = 0;
  tosk_protocol::BbsThread thread;

  static constexpr auto fields() {
    return std::tuple{Field{"cohort_id", &CohortBoardPost::cohort_id},
                      Field{"thread", &CohortBoardPost::thread}};
  }
  friend bool operator==(const CohortBoardPost&, const CohortBoardPost&) = default;
};

struct CohortBoardReply {
  static constexpr std::string_view wire_name = "CohortBoardReply";
  std::int64_t cohort_id = 0;
  tosk_protocol::BbsReply reply;

  static constexpr auto fields() {
    return std::tuple{Field{"cohort_id", &CohortBoardReply::cohort_id},
                      Field{"reply", &CohortBoardReply::reply}};
  }
  friend bool operator==(const CohortBoardReply&, const CohortBoardReply&) = default;
};

}  // namespace ev

// The order below is the binary tag order and must never change: stored inbox
// records and every client depend on it.
struct WireEvent
    : OneOf<ev::PeerMessage, ev::Dm, ev::Roster, ev::PeerLeft, ev::BbsPost, ev::BbsReply,
            ev::BbsFlux, ev::Error, ev::System, ev::FocusChanged, ev::LobbyCurrent,
            ev::LobbyReset, ev::RoomList, ev::RelayState, ev::Auth, ev::DeliveryConfirmed,
            ev::LobbyMemberOnline, ev::LobbyMemberOffline, ev::FileOffer, ev::FileProgress,
            ev::FileDone, ev::FileError, ev::RoomInvite, ev::CohortBoardPost,
            ev::CohortBoardReply> {
  using OneOf::OneOf;
  TOSK_ONE_OF_OUT_OF_LINE(WireEvent);

  using PeerMessage = ev::PeerMessage;
  using Dm = ev::Dm;
  using Roster = ev::Roster;
  using PeerLeft = ev::PeerLeft;
  using BbsPost = ev::BbsPost;
  using BbsReply = ev::BbsReply;
  using BbsFlux = ev::BbsFlux;
  using Error = ev::Error;
  using System = ev::System;
  using FocusChanged = ev::FocusChanged;
  using LobbyCurrent = ev::LobbyCurrent;
  using LobbyReset = ev::LobbyReset;
  using RoomList = ev::RoomList;
  using RelayState = ev::RelayState;
  using Auth = ev::Auth;
  using DeliveryConfirmed = ev::DeliveryConfirmed;
  using LobbyMemberOnline = ev::LobbyMemberOnline;
  using LobbyMemberOffline = ev::LobbyMemberOffline;
  using FileOffer = ev::FileOffer;
  using FileProgress = ev::FileProgress;
  using FileDone = ev::FileDone;
  using FileError = ev::FileError;
  using RoomInvite = ev::RoomInvite;
  using CohortBoardPost = ev::CohortBoardPost;
  using CohortBoardReply = ev::CohortBoardReply;

  static constexpr std::size_t kind_count = std::variant_size_v<variant_type>;

  // snake_case kind names by index; the command line matches a user's stop
  // kind against these byte for byte.
  static constexpr std::array<std::string_view, 25> kind_names = {
      "peer_message",       "dm",
      "roster",             "peer_left",
      "bbs_post",           "bbs_reply",
      "bbs_flux",           "error",
      "system",             "focus_changed",
      "lobby_current",      "lobby_reset",
      "room_list",          "relay_state",
      "auth",               "delivery_confirmed",
      "lobby_member_online", "lobby_member_offline",
      "file_offer",         "file_progress",
      "file_done",          "file_error",
      "room_invite",        "cohort_board_post",
      "cohort_board_reply"};
  static_assert(kind_names.size() == kind_count);

  std::string_view kind_name() const { return kind_names[index()]; }
};

}  // namespace tosk_protocol::wire

namespace tosk_protocol {
TOSK_CODEC_OUT_OF_LINE(wire::WireEvent);
}  // namespace tosk_protocol

namespace tosk_protocol::wire {

// A room's messages or a lobby's recent lines, in order.
using EventList = std::vector<WireEvent>;
// Recent events by conversation key. Binary entries follow the map's order;
// a key read twice keeps the later list.
using EventMap = std::map<std::string, EventList>;

}  // namespace tosk_protocol::wire
