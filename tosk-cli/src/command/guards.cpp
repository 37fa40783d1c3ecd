// The guards on free-text messages. A message argument takes every word
// after its first one, so an option typed after the message, or a mistyped
// option at its start, would silently be posted; these refuse such lines.
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <string>
#include <string_view>

#include "tosk_cli/command/parse.h"

namespace tosk_cli::command {

namespace {

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// The first code point of valid UTF-8 text.
char32_t first_code_point(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  auto cont = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F); };
  if (b < 0x80) return b;
  if (b < 0xE0 && s.size() >= 2) return (static_cast<char32_t>(b & 0x1F) << 6) | cont(1);
  if (b < 0xF0 && s.size() >= 3) return (static_cast<char32_t>(b & 0x0F) << 12) | (cont(1) << 6) | cont(2);
  if (s.size() >= 4) return (static_cast<char32_t>(b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
  return 0xFFFD;
}

// Letters and digits of any script, from the C library's Unicode tables.
// Without them a non-ASCII character counts as one: refusing a message is
// the side that loses nothing.
bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return true;
  return ::iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

bool escaped_with_dashes(std::span<const std::string> args, const std::vector<std::string>& words) {
  const std::size_t n = args.size();
  const std::size_t k = words.size();
  for (std::size_t i = 1; i < n; ++i) {
    if (args[i] != "--") continue;
    // Only the first `--` counts, and it must stand right before the words.
    if (i + 1 + k != n) return false;
    for (std::size_t j = 0; j < k; ++j) {
      if (args[i + 1 + j] != words[j]) return false;
    }
    return true;
  }
  return false;
}

std::optional<ParseExit> leading_flag(std::span<const std::string> args, const std::vector<std::string>& words) {
  if (words.empty() || escaped_with_dashes(args, words)) return std::nullopt;
  const std::string& w = words.front();
  if (w.size() <= 2 || !w.starts_with("--")) return std::nullopt;
  if (!is_alphanumeric(first_code_point(std::string_view(w).substr(2)))) return std::nullopt;
  const std::string text = joined(words);
  return plain_usage_error("`" + w + "` is not a flag this command knows, and the message takes\n" +
                           "everything after it \u2014 so this would post the literal text:\n" + "  " + text +
                           "\n\n" + "If you meant to send a file's contents, use `--file <path>` (`-` for\n" +
                           "stdin). If the message really does start with `" + w + "`, put `--` first:\n" +
                           "  tosk \u2026 -- " + text);
}

std::optional<ParseExit> trailing_format(const std::vector<std::string>& words) {
  if (words.size() < 2) return std::nullopt;
  const std::string& flag = words[words.size() - 2];
  const std::string& value = words.back();
  if (flag != "-o" && flag != "--output") return std::nullopt;
  if (value != "json" && value != "binary" && value != "human") return std::nullopt;
  return plain_usage_error("`" + flag + "` landed inside the message, so this would send:\n" + "  " +
                           joined(words) + "\n\n" +
                           "The message takes everything after it, dashes included, which is what\n" +
                           "lets an unquoted message contain a -word. Put the flag first:\n" + "  tosk " + flag +
                           " <format> <command> \u2026");
}

}  // namespace

std::optional<ParseExit> check_message_guards(std::span<const std::string> args, const grammar::Commands& command) {
  const auto* words = grammar::message_body(command);
  if (words == nullptr) return std::nullopt;
  if (auto refused = leading_flag(args, *words)) return refused;
  return trailing_format(*words);
}

}  // namespace tosk_cli::command
