/*
 * Reads the raw argument list before any verb runs. log_level_from_text maps TOSK_LOG's text to a
 * level. parse_format_token and global_format pre-scan for the output format leniently and never
 * fail: a missing or unknown value gives human. parse_invocation parses strictly instead,
 * rejecting repeated, missing or unknown output values and any second word after the verb, while
 * the help and version flags end the scan wherever they stand. No function keeps state between
 * calls.
 */
#include "tosk_client/argv.h"

#include <algorithm>

namespace tosk_client {

namespace {

// Lengths are compared first, then each byte with only A–Z folded, so a non-ASCII byte must match
// exactly.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Its size is used to slice off the value, so a bare "--output=" yields an empty value, which
// parse_format_token reads as human and set_output rejects.
constexpr std::string_view output_eq = "--output=";

}  // namespace

tosk_protocol::log::Level log_level_from_text(std::optional<std::string_view> value) {
  using tosk_protocol::log::Level;
  if (!value) return Level::warn;
  std::string_view v = *value;
  // Only one '+' is stripped: in "++1" the second '+' remains, so the number check fails, and the
  // starts_with test below gives warn.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (!v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos) {
    // Leading zeros still name the number; anything past 5 is no level.
    const std::size_t nz = std::min(v.find_first_not_of('0'), v.size());
    const std::string_view digits = v.substr(nz);
    if (digits.size() == 1 && digits[0] >= '1' && digits[0] <= '5') {
      static constexpr Level by_number[] = {Level::error, Level::warn, Level::info, Level::debug,
                                            Level::trace};
      // The index is the digit minus '1', so "1" gives error and "5" gives trace.
      return by_number[digits[0] - '1'];
    }
    return Level::warn;
  }
  // Names only; a number was handled above, so "+info" stays unknown.
  if (value->starts_with('+')) return Level::warn;
  return tosk_protocol::log::parse_level(*value);
}

OutputFormat parse_format_token(std::string_view word) {
  if (equals_ascii_nocase(word, "json")) return OutputFormat::json;
  if (equals_ascii_nocase(word, "binary")) return OutputFormat::binary;
  return OutputFormat::human;
}

OutputFormat global_format(std::span<const std::string> args) {
  // Starts at 1 to skip the program name.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "-o" || a == "--output") {
      // The next word is taken as the value whatever it is, so "-o --help" gives human, and a
      // trailing "-o" also gives human.
      return i + 1 < args.size() ? parse_format_token(args[i + 1]) : OutputFormat::human;
    }
    // Case is ignored here, so "--output=JSON" gives json.
    if (a.starts_with(output_eq)) return parse_format_token(a.substr(output_eq.size()));
  }
  return OutputFormat::human;
}

std::expected<Invocation, std::string> parse_invocation(std::span<const std::string> args) {
  Invocation inv;
  bool have_verb = false;
  bool have_output = false;
  // Matching here is exact and case-sensitive, unlike parse_format_token: "--output JSON" is an
  // error here but json for global_format.
  auto set_output = [&](std::string_view value) -> std::expected<void, std::string> {
    // This is checked before the value is looked at, so a second occurrence fails even when it
    // repeats the same valid format.
    if (have_output) return std::unexpected("the argument '--output <FORMAT>' cannot be used multiple times");
    have_output = true;
    if (value == "human") inv.format = OutputFormat::human;
    else if (value == "json") inv.format = OutputFormat::json;
    else if (value == "binary") inv.format = OutputFormat::binary;
    else {
      return std::unexpected("invalid value '" + std::string(value) +
                             "' for '--output <FORMAT>' [possible values: human, binary, json]");
    }
    return {};
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "-o" || a == "--output") {
      if (i + 1 >= args.size()) return std::unexpected("a value is required for '--output <FORMAT>'");
      // ++i consumes the value so it is never read as a verb; "-o run" is therefore an invalid
      // format value, not the run verb.
      if (auto r = set_output(args[++i]); !r) return std::unexpected(r.error());
      continue;
    }
    if (a.starts_with(output_eq)) {
      if (auto r = set_output(a.substr(output_eq.size())); !r) return std::unexpected(r.error());
      continue;
    }
    // Help and version win wherever they stand, as a parser's flags do.
    if (a == "--help" || a == "-h") return Invocation{Verb::help, inv.format};
    if (a == "--version" || a == "-V") return Invocation{Verb::version, inv.format};
    // Any second positional word fails, so "run help" is an error.
    if (have_verb) return std::unexpected("unexpected argument '" + std::string(a) + "' found");
    if (a == "run" || a == "daemon") inv.verb = Verb::run;
    else if (a == "help") inv.verb = Verb::help;
    else return std::unexpected("unrecognized subcommand '" + std::string(a) + "'");
    have_verb = true;
  }
  // An empty argument list, or one holding only output options, is help.
  if (!have_verb) return Invocation{Verb::help, inv.format};
  return inv;
}

}  // namespace tosk_client
