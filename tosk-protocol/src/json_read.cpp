/*
 * Shared helpers for JSON decoding: they word errors for unknown enum variants and read the null
 * unit value.
 */
#include "tosk_protocol/json_read.h"

namespace tosk_protocol::json_detail {

// Lists the allowed names for error messages. None gives "nothing", two give "`a` or `b`", and
// three or more give "one of `a`, `b`, `c`".
std::string expected_names(const std::string_view* names, std::size_t count) {
  if (count == 0) return "nothing";
  if (count == 1) return fmt::format("`{}`", names[0]);
  if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

JsonError unknown_variant(const JsonReader& r, std::string_view name, const std::string_view* names,
                          std::size_t count) {
  return r.error(fmt::format("unknown variant `{}`, expected {}", name, expected_names(names, count)));
}

JsonResult<void> read_unit(JsonReader& r) {
  // For any other token, invalid_type consumes it so the error can say what was found.
  if (r.peek() == 'n') return r.literal("null");
  return std::unexpected(r.invalid_type("unit"));
}

}  // namespace tosk_protocol::json_detail
