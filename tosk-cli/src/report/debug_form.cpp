/*
 * Supplies the entry points for debug text of daemon responses and ID cards. The one-line form
 * feeds error messages, the multi-line form is for human display, and debug::text_of produces
 * both. camel_name and unqualified turn snake_case and qualified names into short type-style
 * names.
 */
#include "tosk_cli/report/debug_form.h"

#include "tosk_cli/report/debug_writer.h"

namespace tosk_cli::report {

namespace debug {

// Drops each underscore and uppercases the first letter and each letter after an underscore:
// "auth_error" becomes "AuthError". Only ASCII a–z change, and a digit after an underscore stays
// and clears the flag.
std::string camel_name(std::string_view snake) {
  std::string out;
  out.reserve(snake.size());
  bool upper = true;
  for (const char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

// Keeps what follows the last "::", so "a::b::C" gives "C"; a name without "::" comes back
// unchanged.
std::string_view unqualified(std::string_view qualified) {
  const auto colon = qualified.rfind("::");
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 2);
}

}  // namespace debug

std::string debug_multi_line(const tosk_protocol::CmdResponse& response) {
  return debug::text_of(response, true);
}
std::string debug_multi_line(const tosk_protocol::IdCard& card) { return debug::text_of(card, true); }

std::string debug_line(const tosk_protocol::CmdResponse& response) { return debug::text_of(response, false); }
std::string debug_line(const tosk_protocol::IdCard& card) { return debug::text_of(card, false); }

// The one-line form keeps the whole response inside a single error message.
tosk_protocol::Error unexpected_response(const tosk_protocol::CmdResponse& response) {
  return tosk_protocol::Error("unexpected_response", "unexpected response: " + debug_line(response));
}

}  // namespace tosk_cli::report
