// The command-line parse: the whole argument list to a `Cli`, then the two
// guards on free-text messages. Nothing is printed here: a help or version
// request and every usage error come back as what the entry prints and the
// exit code it ends with. Thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "tosk_cli/command/engine.h"
#include "tosk_cli/command/grammar.h"

namespace tosk_cli::command {

// args[0] is the program path; its last component names the program in
// usage lines and help, while the version line always says `tosk`.
std::expected<grammar::Cli, ParseExit> parse_from_argv(std::span<const std::string> args);

// The top-level help page, the program named as in a parse of `args`.
std::string top_help(std::span<const std::string> args);

// A usage error when any argument is not valid UTF-8, checked before
// anything else reads the arguments.
std::optional<ParseExit> refuse_non_utf8(std::span<const std::string> args);

// The usage error for a lone argument that begins as a sign-in key but is
// not a whole one (`sigil::NotWholeKey`): what a key looks like, never the
// argument itself.
ParseExit refuse_not_whole_key();

// The leading-flag and trailing-format guards over the message words of
// `command`, given the whole argument list; none when the message passes.
std::optional<ParseExit> check_message_guards(std::span<const std::string> args, const grammar::Commands& command);

}  // namespace tosk_cli::command
