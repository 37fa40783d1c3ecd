/*
 * Turns the program's argument list into a Cli value, or into a ParseExit carrying an exit code
 * and the text to print. parse_from_argv runs its steps in a fixed order: it checks every argument
 * for UTF-8, then parses against the root command, reads the output format and the verb, and
 * finally runs the message guards only when a verb was read. top_help and refuse_non_utf8 both
 * describe the root command under the program name taken from the same arguments.
 */
#include "tosk_cli/command/parse.h"

#include <utility>

#include "command/help.h"
#include "command/read.h"
#include "tosk_cli/sigil.h"
#include "tosk_protocol/codec/reader.h"

namespace tosk_cli::command {

using namespace grammar;

std::string top_help(std::span<const std::string> args) {
  const Command* path[] = {&root_command()};
  return help_page(path, program_name(root_command(), args), false);
}

std::optional<ParseExit> refuse_non_utf8(std::span<const std::string> args) {
  // Starting at 1 skips args[0], the program's own path, so only user-typed words can trigger the
  // refusal.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (tosk_protocol::valid_utf8(args[i])) continue;
    const Command& top = root_command();
    const Command* path[] = {&top};
    return ParseExit{2, {},
                     "error: invalid UTF-8 was detected in one or more arguments\n\n" +
                         usage_text(path, program_name(top, args)) + "\nFor more information, try '--help'.\n"};
  }
  return std::nullopt;
}

ParseExit refuse_not_whole_key() {
  // Ties the spelled-out size in the message to the real constant, so a change to the key size
  // stops the build until the text is updated.
  static_assert(sigil::sign_in_key_size == 69, "the text below spells the key's size");
  return plain_usage_error(
      "not a whole sign-in key: a key is \"tosk_\" followed by 64 hex digits, 69 characters in all; copy it whole "
      "and run `tosk <key>`");
}

std::expected<Cli, ParseExit> parse_from_argv(std::span<const std::string> args) {
  if (auto refused = refuse_non_utf8(args)) return std::unexpected(std::move(*refused));
  auto matches = parse(root_command(), args);
  if (!matches) return std::unexpected(std::move(matches.error()));
  Cli cli;
  // An absent --output gives "human", and a value that format_from does not recognise also falls
  // back to the human format.
  cli.output = format_from(matches->global_value_of("output").value_or("human")).value_or(ctx::Format::human);
  if (matches->sub) cli.command = read_verb(*matches->sub);
  // With no verb, only the output format is set and the message guards are skipped.
  if (!cli.command) return cli;
  if (auto refused = check_message_guards(args, *cli.command)) return std::unexpected(std::move(*refused));
  return cli;
}

}  // namespace tosk_cli::command
