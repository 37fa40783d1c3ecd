// The key of a conversation: the board, a numbered room, a rendezvous room, a
// direct-message partner, a cohort's lobby or a cohort's board. Plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tosk_protocol/codec/codec.h"

namespace tosk_protocol {

namespace convo {
struct Bbs {
  static constexpr std::string_view wire_name = "Bbs";
  static constexpr bool unit = true;
  friend bool operator==(const Bbs&, const Bbs&) = default;
};
struct Room {
  static constexpr std::string_view wire_name = "Room";
  static constexpr bool newtype = true;
  std::int64_t value = 0;
  friend bool operator==(const Room&, const Room&) = default;
};
struct Rendezvous {
  static constexpr std::string_view wire_name = "Rendezvous";
  static constexpr bool newtype = true;
  std::string value;
  friend bool operator==(const Rendezvous&, const Rendezvous&) = default;
};
struct Dm {
  static constexpr std::string_view wire_name = "Dm";
  static constexpr bool newtype = true;
  std::string value;  // the partner's nick, unchecked
  friend bool operator==(const Dm&, const Dm&) = default;
};
struct Cohort {
  static constexpr std::string_view wire_name = "Cohort";
  static constexpr bool newtype = true;
  std::int64_t value = 0;
  friend bool operator==(const Cohort&, const Cohort&) = default;
};
struct CohortBoard {
  static constexpr std::string_view wire_name = "CohortBoard";
  static constexpr bool newtype = true;
  std::int64_t value = 0;
  friend bool operator==(const CohortBoard&, const CohortBoard&) = default;
};
}  // namespace convo

struct Convo : OneOf<convo::Bbs, convo::Room, convo::Rendezvous, convo::Dm, convo::Cohort,
                     convo::CohortBoard> {
  using OneOf::OneOf;

  // "bbs", "#N", the rendezvous name, "@nick", "c#N", "b#N".
  std::string key() const;
  // The room id of a room-like conversation (Room, Rendezvous, Cohort): its
  // key. Must not be called for the other kinds.
  std::string to_room_id() const;
  static std::optional<Convo> parse_room_id(std::string_view text);
  // What a user typed: never fails (anything unknown is a direct message).
  static Convo from_user_target(std::string_view text);
};

// The signed 64-bit decimal after `prefix`: optional sign, then digits only.
std::optional<std::int64_t> numeric_id(std::string_view text, std::string_view prefix);

}  // namespace tosk_protocol
