// The declarative command tree: commands, their arguments and subcommands as
// static data. One tree drives parsing, help, usage lines, errors and the
// completion scripts, so nothing here is built per invocation. Plain
// constant data; thread-safe.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

namespace tosk_cli::command {

// One accepted value of a value-list argument; `help` may be empty.
struct PossibleValue {
  std::string_view name;
  std::string_view help;
};

enum class ArgKind : std::uint8_t {
  flag,        // no value; present or not
  text,        // any text
  u32,         // a whole number within [min, max]
  i64,         // any signed 64-bit whole number
  value_list,  // exactly one of `values`
};

struct Arg {
  // The field name; also how a parse reports the argument.
  std::string_view id;
  // An option has a long name (written "--long") and maybe a short letter;
  // a positional has neither.
  std::string_view long_name = {};
  char short_name = 0;
  // Shown in usage and help ("FORMAT", "NICK").
  std::string_view value_name = {};
  ArgKind kind = ArgKind::text;
  std::span<const PossibleValue> values = {};
  std::uint32_t min = 0;
  std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  // A single paragraph, printed as given.
  std::string_view help = {};
  // Paragraphs separated by a blank line, shown by --help instead of
  // `help`; empty when it is `help`.
  std::string_view long_help = {};
  // Applied by the reader when the argument is absent; shown in help.
  std::string_view default_value = {};
  bool required = false;
  // A positional that takes one or more values.
  bool repeated = false;
  // A positional that takes every remaining word once its first one is read,
  // whatever the words look like.
  bool rest_of_line = false;
  bool hidden = false;
  // Accepted on this command and on every command below it.
  bool global = false;

  constexpr bool positional() const { return long_name.empty() && short_name == 0; }
  constexpr bool takes_value() const { return kind != ArgKind::flag; }
};

struct Command {
  std::string_view name;
  std::span<const std::string_view> visible_aliases = {};
  std::span<const std::string_view> hidden_aliases = {};
  bool hidden = false;
  // The first paragraph without its closing full stop.
  std::string_view short_help = {};
  // The whole description; empty when it is the short help.
  std::string_view long_help = {};
  std::span<const Arg> args = {};
  std::span<const Command> subcommands = {};
  // A bare group command parses; when false a subcommand is required.
  bool subcommand_optional = true;
  // Once any argument was read on this level, a later word is never taken
  // as a subcommand name.
  bool args_exclude_subcommand = false;
  // Non-empty only at the top: adds -V/--version.
  std::string_view version = {};

  constexpr bool has_subcommands() const { return !subcommands.empty(); }
  constexpr bool answers_to(std::string_view word) const {
    if (word == name) return true;
    for (auto a : visible_aliases) {
      if (a == word) return true;
    }
    for (auto a : hidden_aliases) {
      if (a == word) return true;
    }
    return false;
  }
};

}  // namespace tosk_cli::command
