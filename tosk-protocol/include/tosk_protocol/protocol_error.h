// The relay's refusal of a request: one of 35 codes and a detail text. Each
// code has three forms that must not mix: its index (binary), its variant name
// (JSON) and its code text (`as_str`, what clients see).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "tosk_protocol/codec/codec.h"

namespace tosk_protocol {

enum class ProtocolErrorCode : std::uint8_t {
  Invalid, BadNick, NickClaim, NoNick, BbsPost, InsufficientFlux, Decrypt, InvalidMessage,
  NotHost, UnknownPrompt, Capacity, PeerOffline, UnknownShard, Full, NotMember, ChatEmpty,
  ChatTooLong, NoHello, UnknownChannel, NotMod, AlreadyVoted, Muted, TopicTooLong,
  RateLimited, NotFound, CapReached, DbError, RateLimit, NotPermitted, MailboxFull,
  FileQuotaFull, FileTooLarge, UnknownDevice, ClaimHeld, ClaimNotHolder,
};

template <>
struct EnumNames<ProtocolErrorCode> {
  static constexpr std::array<std::string_view, 35> names = {
      "Invalid", "BadNick", "NickClaim", "NoNick", "BbsPost", "InsufficientFlux", "Decrypt",
      "InvalidMessage", "NotHost", "UnknownPrompt", "Capacity", "PeerOffline", "UnknownShard",
      "Full", "NotMember", "ChatEmpty", "ChatTooLong", "NoHello", "UnknownChannel", "NotMod",
      "AlreadyVoted", "Muted", "TopicTooLong", "RateLimited", "NotFound", "CapReached",
      "DbError", "RateLimit", "NotPermitted", "MailboxFull", "FileQuotaFull", "FileTooLarge",
      "UnknownDevice", "ClaimHeld", "ClaimNotHolder"};
};

// The snake_case code text; index 12 (`UnknownShard`) is "unknown_room".
std::string_view as_str(ProtocolErrorCode c);

struct ProtocolError {
  ProtocolErrorCode code = ProtocolErrorCode::Invalid;
  std::string msg;
  static constexpr auto fields() {
    return std::tuple{Field{"code", &ProtocolError::code}, Field{"msg", &ProtocolError::msg}};
  }
  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
};

}  // namespace tosk_protocol
