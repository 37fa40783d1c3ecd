/*
 * Runs two shortcuts by building the grammar command the parser would build and passing it to
 * command::exec. One sends a direct message to a nick, and its reply is projected as a say view.
 * The other runs a room subcommand whose reply is acknowledged with the given text.
 */
#include "tosk_cli/say.h"

#include "tosk_cli/command/exec.h"
#include "tosk_cli/view/say.h"

namespace tosk_cli::say {

tosk_protocol::Result<report::Report> run_dm(std::string nick, std::vector<std::string> words, ctx::Format format) {
  // The nick is copied before it is moved into the Dm command, so the projected view can still
  // name the target.
  std::string target = nick;
  const command::grammar::Commands dm = command::grammar::Dm{std::move(nick), std::move(words)};
  auto response = command::exec::exec(dm, std::nullopt);
  if (!response) return std::unexpected(std::move(response.error()));
  return view::into_report(format, project_say(*response, std::move(target), true));
}

}  // namespace tosk_cli::say

namespace tosk_cli::room {

tosk_protocol::Result<report::Report> room_ack(std::string ack, command::grammar::RoomCommand subcommand,
                                               ctx::Format format) {
  const command::grammar::Commands room = command::grammar::Room{std::move(subcommand)};
  // No explicit target is passed, and the ack text goes to exec_ack to report the outcome.
  return command::exec::exec_ack(room, std::nullopt, format, std::move(ack));
}

}  // namespace tosk_cli::room
