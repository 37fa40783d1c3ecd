/*
 * Trims Unicode whitespace from a local nick and rejects it only when nothing is left; no other
 * nick rules are applied here.
 */
#include "tosk_platform/validate.h"

#include "tosk_protocol/ids.h"

namespace tosk_platform::validate {

tosk_protocol::Result<std::string> validate_local_nick(std::string_view text) {
  const auto trimmed = tosk_protocol::trim_unicode_space(text);
  if (trimmed.empty()) return std::unexpected(tosk_protocol::Error("bad_nick", "nick must not be empty"));
  return std::string(trimmed);
}

}  // namespace tosk_platform::validate
