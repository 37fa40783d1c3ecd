/*
 * Classifies the raw argument list before normal parsing. A lone sign-in key, a lone argument that
 * only looks like a key, and an @nick message shortcut each get their own result; everything else
 * goes to the parser.
 */
#include "tosk_cli/sigil.h"

#include <string_view>

namespace tosk_cli::sigil {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A key is exactly sign_in_key_size characters: "tosk_" followed only by hex digits of either
// case.
bool is_sign_in_key(std::string_view a) {
  if (a.size() != sign_in_key_size || !a.starts_with("tosk_")) return false;
  for (char c : a.substr(5)) {
    if (!is_hex(c)) return false;
  }
  return true;
}

}  // namespace

Sigil classify(std::span<const std::string> args) {
  // args[0] is the program name, so with no further arguments parsing takes over.
  if (args.size() < 2) return Parse{};
  const std::string& a = args[1];
  if (args.size() == 2 && is_sign_in_key(a)) {
    SignInKey out;
    auto bytes = out.key.mut_view();
    // Copies every character of the key, prefix included, into the secret buffer as bytes.
    for (std::size_t i = 0; i < sign_in_key_size; ++i) bytes[i] = static_cast<std::uint8_t>(a[i]);
    return out;
  }
  // A single argument starting with "tosk_" that fails the key check gets its own result instead
  // of being parsed as a command.
  if (args.size() == 2 && a.starts_with("tosk_")) return NotWholeKey{};
  // @nick needs at least one word after it; a bare "@", or "@nick" alone, falls through to
  // parsing.
  if (a.size() > 1 && a.front() == '@' && args.size() >= 3) {
    return Dm{a.substr(1), std::vector<std::string>(args.begin() + 2, args.end())};
  }
  return Parse{};
}

}  // namespace tosk_cli::sigil
