// Reading an identity card from the JSON text a user pastes or imports:
// members in any order, unknown members skipped, or an array of the three
// values in field order. The card is not validated here; call
// `IdCard::validate` on the result. Pure function.
#pragma once

#include <string_view>

#include "tosk_protocol/ids.h"
#include "tosk_protocol/json_read.h"

namespace tosk_protocol {

template <>
struct JsonName<IdCard> {
  static constexpr std::string_view value = "IdCard";
};

inline JsonResult<IdCard> id_card_from_json(std::string_view text) { return from_json<IdCard>(text); }

}  // namespace tosk_protocol
