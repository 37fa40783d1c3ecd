#include "tosk_client/log_level.h"

#include <algorithm>

namespace tosk_client {

tosk_protocol::log::Level log_level_from_text(std::optional<std::string_view> value) {
  using tosk_protocol::log::Level;
  if (!value) return Level::warn;
  std::string_view v = *value;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (!v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos) {
    // Leading zeros still name the number; anything past 5 is no level.
    const std::size_t nz = std::min(v.find_first_not_of('0'), v.size());
    const std::string_view digits = v.substr(nz);
    if (digits.size() == 1 && digits[0] >= '1' && digits[0] <= '5') {
      static constexpr Level by_number[] = {Level::error, Level::warn, Level::info, Level::debug,
                                            Level::trace};
      return by_number[digits[0] - '1'];
    }
    return Level::warn;
  }
  // Names only; a number was handled above, so "+info" stays unknown.
  if (value->starts_with('+')) return Level::warn;
  return tosk_protocol::log::parse_level(*value);
}

}  // namespace tosk_client
