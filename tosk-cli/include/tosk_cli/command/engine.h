// The parser engine: reads a process argument list against a command tree
// (tree.h) into matches, or into what the process prints and its exit code
// (help, version, usage errors). It formats help only when help is asked
// for or a parse fails. Pure; thread-safe.
//
// Rules: names are exact and case-sensitive with no abbreviations; an
// option is written `--name value`, `--name=value` or `-n value`/`-nvalue`,
// and `=` on a flag is refused; an option is given at most once per command
// level; a word beginning with "-" (not a lone "-") is an option unless it
// stands where a rest-of-line argument may begin, so a negative positional
// needs `--` first; a subcommand name wins over a positional value.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_cli/command/tree.h"

namespace tosk_cli::command {

// What the process prints and the code it ends with, instead of a parse.
struct ParseExit {
  int code = 2;
  std::string out;
  std::string err;
};

// The words given for each argument of one command level, and the
// subcommand chosen below it.
struct Matches {
  struct Given {
    std::string_view id;
    std::vector<std::string> words;
  };

  // The canonical name, also when an alias was typed.
  std::string_view name;
  std::vector<Given> given;
  std::unique_ptr<Matches> sub;

  // The words of `id` on this level; null when it was not given.
  const std::vector<std::string>* words_of(std::string_view id) const;
  bool has(std::string_view id) const { return words_of(id) != nullptr; }
  // The single value of `id` on this level.
  std::optional<std::string_view> value_of(std::string_view id) const;
  // A global argument's value as given on the deepest level that has it.
  std::optional<std::string_view> global_value_of(std::string_view id) const;
};

// Parses args[1..] against `root`; args[0] is the program path, whose last
// component names the program in usage lines and help (`root.name` when it
// is empty). Every value was converted once here, so the readers below do
// not fail on parsed matches.
std::expected<Matches, ParseExit> parse(const Command& root, std::span<const std::string> args);

// The name usage lines show: the last path component of args[0].
std::string program_name(const Command& root, std::span<const std::string> args);

// A usage error with the parser's label and no usage line: "error: " and
// `message`, then a line break.
ParseExit plain_usage_error(std::string_view message);

// An argument as an error may quote it: a word that begins with "tosk_" in
// any letter case could be a pasted sign-in key and shows as "tosk_…".
std::string shown_word(std::string_view word);

// Conversions of words the parse already checked.
std::optional<std::uint32_t> to_u32(std::string_view word);
std::optional<std::int64_t> to_i64(std::string_view word);
// The index of `word` in `values`, exact and case-sensitive.
std::optional<std::size_t> value_index(std::span<const PossibleValue> values, std::string_view word);

}  // namespace tosk_cli::command
