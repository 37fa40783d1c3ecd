/*
 * Picks the output format before the full grammar runs. The first `-o`, `--output` or `--output=`
 * word after the program name decides, and later ones are ignored. The match ignores ASCII case,
 * and an unknown or missing value gives human.
 */
#include "tosk_cli/argv.h"

namespace tosk_cli::argv {

namespace {

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

constexpr std::string_view output_eq = "--output=";

}  // namespace

ctx::Format parse_format_token(std::string_view word) {
  if (equals_ascii_nocase(word, "json")) return ctx::Format::json;
  if (equals_ascii_nocase(word, "binary")) return ctx::Format::binary;
  return ctx::Format::human;
}

ctx::Format global_format(std::span<const std::string> args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // A trailing `-o` has no value and gives human. For example, {"tosk","whois","x","-o","JSON"}
    // gives json, and {"tosk","--output=Binary"} gives binary.
    if (a == "-o" || a == "--output") {
      return i + 1 < args.size() ? parse_format_token(args[i + 1]) : ctx::Format::human;
    }
    if (a.starts_with(output_eq)) return parse_format_token(a.substr(output_eq.size()));
  }
  return ctx::Format::human;
}

}  // namespace tosk_cli::argv
