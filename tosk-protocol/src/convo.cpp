/*
 * Converts conversations between their variant form and their text keys: bbs, #<n> rooms, c#<n>
 * cohorts, @<name> direct messages, rendezvous names kept verbatim, and b#<n> for the remaining
 * variant. key writes these forms; parse_room_id reads only the room-like ones, and
 * from_user_target reads what a user types, falling back to a direct message. numeric_id does the
 * strict integer parsing both readers share.
 */
#include "tosk_protocol/convo.h"

#include <cassert>
#include <charconv>

namespace tosk_protocol {

std::optional<std::int64_t> numeric_id(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  std::string_view rest = text.substr(prefix.size());
  bool negative = false;
  // A leading + or - is accepted, so "#+5" and "#5" both give 5.
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign attached so that the minimum value still fits.
  std::string digits = negative ? "-" + std::string(rest) : std::string(rest);
  std::int64_t v = 0;
  // The digits are already checked, so this fails only on overflow: "#9223372036854775808" gives
  // nullopt while "#-9223372036854775808" parses.
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::string Convo::key() const {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::remove_cvref_t<decltype(c)>;
        if constexpr (std::is_same_v<C, convo::Bbs>) return "bbs";
        else if constexpr (std::is_same_v<C, convo::Room>) return "#" + std::to_string(c.value);
        else if constexpr (std::is_same_v<C, convo::Rendezvous>) return c.value;
        else if constexpr (std::is_same_v<C, convo::Dm>) return "@" + c.value;
        else if constexpr (std::is_same_v<C, convo::Cohort>) return "c#" + std::to_string(c.value);
        else return "b#" + std::to_string(c.value);
      },
      value);
}

std::string Convo::to_room_id() const {
  // Only room, rendezvous and cohort keys are room ids; the assert checks this in debug builds
  // only.
  assert(is<convo::Room>() || is<convo::Rendezvous>() || is<convo::Cohort>());
  return key();
}

std::optional<Convo> Convo::parse_room_id(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '#') {
    auto n = numeric_id(text, "#");
    if (!n) return std::nullopt;
    return Convo(convo::Room{*n});
  }
  if (text.starts_with("c#")) {
    auto n = numeric_id(text, "c#");
    if (!n) return std::nullopt;
    return Convo(convo::Cohort{*n});
  }
  // Anything else is taken as a rendezvous name; only a malformed # or c# form is refused, so "#x"
  // gives nullopt but "x" gives a rendezvous.
  return Convo(convo::Rendezvous{std::string(text)});
}

Convo Convo::from_user_target(std::string_view text) {
  if (text == "bbs") return convo::Bbs{};
  if (text.starts_with("@")) return convo::Dm{std::string(text.substr(1))};
  // Unlike parse_room_id, a malformed "#x" is not refused here: it falls through to a direct
  // message named "#x".
  if (auto n = numeric_id(text, "#")) return convo::Room{*n};
  if (auto n = numeric_id(text, "c#")) return convo::Cohort{*n};
  // Only the r_ and rdz_ prefixes mark a rendezvous; any other unrecognized text becomes a direct
  // message with the text as its name.
  if (text.starts_with("r_") || text.starts_with("rdz_")) return convo::Rendezvous{std::string(text)};
  return convo::Dm{std::string(text)};
}

}  // namespace tosk_protocol
