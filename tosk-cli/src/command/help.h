// Help pages and usage lines rendered from the command tree, and the
// options every command gets without declaring them. Only a help request,
// a failed parse or a completion generator calls in here.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_cli/command/tree.h"

namespace tosk_cli::command {

// From the top command down to the one being described.
using CommandPath = std::span<const Command* const>;

inline constexpr Arg help_arg{.id = "help", .long_name = "help", .short_name = 'h', .kind = ArgKind::flag,
                              .help = "Print help"};
inline constexpr Arg version_arg{.id = "version", .long_name = "version", .short_name = 'V',
                                 .kind = ArgKind::flag, .help = "Print version"};
inline constexpr std::string_view help_command_name = "help";
inline constexpr std::string_view help_command_help = "Print this message or the help of the given subcommand(s)";

// The options known at the end of `path`: the command's own, the global
// ones of the commands above it, help, and version at the top. Positionals
// are left out.
std::vector<const Arg*> options_in_scope(CommandPath path);

// "--output <FORMAT>", "--flag", "-x" or "<NICK>" / "[TEXT]...".
std::string arg_display(const Arg& arg);

// "Usage: " and the forms of the command, one per line.
std::string usage_text(CommandPath path, std::string_view bin);

// `-h` (short) or `--help` (long) page.
std::string help_page(CommandPath path, std::string_view bin, bool long_form);

}  // namespace tosk_cli::command
