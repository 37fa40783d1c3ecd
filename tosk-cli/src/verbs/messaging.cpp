/*
 * Runs the messaging verbs: direct messages, file transfers, the lobby, rooms and the bulletin
 * board. messaging::route picks a handler by the verb's type and answers nullopt for verbs outside
 * this group. Most handlers send one command through command::exec and render the reply for the
 * chosen format. Board listing is different: it returns a stream request for the caller to carry
 * out. Lobby say and board writes first make a separate IPC call, for the current lobby or the
 * node's nick, before sending their own command. Board writes go to http::write instead of the
 * daemon when http::enabled() is true.
 */
#include "tosk_cli/verbs/messaging.h"

#include <type_traits>

#include <fmt/format.h>

#include "tosk_cli/bbs/http_write.h"
#include "tosk_cli/command/exec.h"
#include "tosk_cli/render/room_lines.h"
#include "tosk_cli/say.h"
#include "tosk_cli/view/say.h"
#include "tosk_cli/verbs/transfers.h"
#include "tosk_cli/view/view.h"
#include "tosk_protocol/display.h"
#include "tosk_view/format.h"

namespace tosk_cli::lobbies {

namespace grammar = command::grammar;
namespace resp = tosk_protocol::resp;
using tosk_protocol::Result;

// Join is rendered with lobby_join_lines, while Leave and Say go to their own functions. A missing
// subcommand, or any other one, shows the current lobby using a freshly built Show command rather
// than the command given.
Result<report::Report> run(const grammar::Lobby& lobby, ctx::Format format) {
  const grammar::Commands command = lobby;
  if (lobby.command) {
    if (std::holds_alternative<grammar::lobby::Join>(*lobby.command)) {
      return command::exec::exec_report(command, format, render::lobby_join_lines);
    }
    if (std::holds_alternative<grammar::lobby::Leave>(*lobby.command)) return leave(format);
    if (const auto* say = std::get_if<grammar::lobby::Say>(&*lobby.command)) return say_only(*say, format);
  }
  const grammar::Commands show = grammar::Lobby{grammar::lobby::Show{}};
  return command::exec::exec_report(show, format, lobby_current_lines);
}

Result<report::Report> leave(ctx::Format format) {
  const grammar::Commands command = grammar::Lobby{grammar::lobby::Leave{}};
  // On acknowledgement the report is the fixed text "left".
  return command::exec::exec_ack(command, std::nullopt, format, "left");
}

// The current-lobby query runs before the say so that exec can be given the lobby's room id. If
// room stays unset, the say is still sent, with no room.
Result<report::Report> say_only(const grammar::lobby::Say& say, ctx::Format format) {
  // Any failure to learn the lobby is the plan's "no lobby joined".
  std::optional<std::string> room;
  if (auto current = command::exec::run_ipc(tosk_protocol::cmd::Cmd{tosk_protocol::cmd::LobbyCurrent{}})) {
    const auto* c = current->get_if<resp::LobbyCurrent>();
    if (c != nullptr && !c->value.room_id.empty()) room = c->value.room_id;
  }
  const grammar::Commands command = grammar::Lobby{say};
  auto response = command::exec::exec(command, room);
  if (!response) return std::unexpected(std::move(response.error()));
  return view::lobby_say_report(format, *response);
}

}  // namespace tosk_cli::lobbies

namespace tosk_cli::room {

namespace grammar = command::grammar;
using tosk_protocol::Result;

Result<report::Report> run_list(ctx::Format format) {
  const grammar::Commands command = grammar::Room{grammar::room::List{}};
  auto response = command::exec::exec(command, std::nullopt);
  if (!response) return std::unexpected(std::move(response.error()));
  return view::room_list_report(format, *response);
}

// Messages and Transcript send the same room command; only the renderer for human lines differs.
Result<report::Report> run_messages(const grammar::Room& room, ctx::Format format) {
  const bool transcript = room.command && std::holds_alternative<grammar::room::Transcript>(*room.command);
  return command::exec::exec_report(grammar::Commands{room}, format,
                                    transcript ? render::room_transcript : render::room_messages);
}

// A room command without a subcommand lists rooms. Inside the visit, every alternative not matched
// above the last branch is treated as Say and read for room_id and text. A new subcommand
// therefore needs its own branch, or it goes down the say path or fails to compile.
Result<report::Report> run(const grammar::Room& room, ctx::Format format) {
  if (!room.command) return run_list(format);
  return std::visit(
      [&](const auto& sub) -> Result<report::Report> {
        using S = std::remove_cvref_t<decltype(sub)>;
        namespace r = grammar::room;
        if constexpr (std::is_same_v<S, r::List>) return run_list(format);
        else if constexpr (std::is_same_v<S, r::Messages> || std::is_same_v<S, r::Transcript>)
          return run_messages(room, format);
        else if constexpr (std::is_same_v<S, r::Invite>)
          return room_ack(fmt::format("invited {} — they will see a join prompt", tosk_protocol::escape_display(sub.nick)),
                          sub, format);
        else if constexpr (std::is_same_v<S, r::Accept>) return room_ack("joined room", sub, format);
        else if constexpr (std::is_same_v<S, r::Destroy>) return room_ack("destroyed room", sub, format);
        else if constexpr (std::is_same_v<S, r::Leave>) return room_ack("left room", sub, format);
        else return say::run_room_say(sub.room_id, sub.text, format);
      },
      *room.command);
}

}  // namespace tosk_cli::room

namespace tosk_cli::say {

// room_id is taken by value: it is copied into the command and then moved into project_say, so the
// result names the room as its target.
tosk_protocol::Result<report::Report> run_room_say(std::string room_id, std::vector<std::string> words,
                                                   ctx::Format format) {
  namespace grammar = command::grammar;
  const grammar::Commands command = grammar::Room{grammar::room::Say{room_id, std::move(words)}};
  auto response = command::exec::exec(command, std::nullopt);
  if (!response) return std::unexpected(std::move(response.error()));
  return view::into_report(format, project_say(*response, std::move(room_id)));
}

}  // namespace tosk_cli::say

namespace tosk_cli::bbs {

namespace grammar = command::grammar;
namespace resp = tosk_protocol::resp;
using tosk_protocol::Result;

namespace {

// ASCII-only lower-casing: for example "Post" becomes "post", while bytes outside 'A' to 'Z',
// non-ASCII UTF-8 included, pass through unchanged.
std::string lowered_kind(std::string kind) {
  for (auto& ch : kind) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return kind;
}

}  // namespace

Result<report::Report> run(const grammar::Bbs& bbs, ctx::Format format) {
  // Bare bbs and bbs list run nothing here. They return a stream request, and bare bbs uses a
  // limit of 20.
  if (!bbs.command) return report::Report{stream::StreamRequest{stream::BoardListRequest{20}}};
  return std::visit(
      [&](const auto& sub) -> Result<report::Report> {
        using S = std::remove_cvref_t<decltype(sub)>;
        if constexpr (std::is_same_v<S, grammar::bbs::List>)
          return report::Report{stream::StreamRequest{stream::BoardListRequest{sub.limit}}};
        else if constexpr (std::is_same_v<S, grammar::bbs::Thread>) return thread(sub.id, format);
        else if constexpr (std::is_same_v<S, grammar::bbs::Flux>) return flux();
        else return run_write(*bbs.command, format);
      },
      *bbs.command);
}

Result<report::Report> thread(std::int64_t id, ctx::Format format) {
  const grammar::Commands command = grammar::Bbs{grammar::bbs::Thread{id}};
  auto response = command::exec::exec(command, std::nullopt);
  if (!response) return std::unexpected(std::move(response.error()));
  return thread_report(format, id, *response);
}

// Reads the flux balance from a Snapshot reply; any other reply type gives a placeholder line. An
// absent balance is passed to flux_line as empty text.
Result<report::Report> flux() {
  const grammar::Commands command = grammar::Bbs{grammar::bbs::Flux{}};
  auto response = command::exec::exec(command, std::nullopt);
  if (!response) return std::unexpected(std::move(response.error()));
  const auto* snapshot = response->get_if<resp::Snapshot>();
  if (snapshot == nullptr) return report::lines_report({"(no flux balance response)"});
  const auto& balance = snapshot->value.flux;
  const std::string text = balance ? tosk_protocol::u128_to_string(*balance) : std::string();
  return report::lines_report({tosk_view::format::flux_line(text).text});
}

// With HTTP enabled, the write goes to http::write, signed with the nick from an IdCard IPC call.
// A failed call or another reply type leaves nick empty rather than failing the write. Without
// HTTP, the command goes through the daemon.
Result<report::Report> run_write(const grammar::BbsCommand& command, ctx::Format format) {
  if (http::enabled()) {
    const auto action = http_action(command);
    // run sends here every subcommand other than List, Thread and Flux, and http_action yields
    // nothing for any that is not a write.
    if (!action) return tosk_protocol::fail("internal", "not a board write");
    std::optional<std::string> nick;
    if (auto card = command::exec::run_ipc(tosk_protocol::cmd::Cmd{tosk_protocol::cmd::IdCard{}})) {
      // "anon" is the daemon's word for no nick; signing as it would fail.
      if (const auto* c = card->get_if<resp::IdCard>(); c != nullptr && c->nick != "anon") nick = c->nick;
    }
    return http::write(*action, std::move(nick));
  }
  // The acknowledgement text is worked out from the command as typed, before the kinds are
  // lower-cased for the daemon.
  const std::string ack = write_ack_fallback(command);
  // The daemon matches the kind exactly; the acknowledgement already names it in lower case.
  grammar::BbsCommand planned = command;
  if (auto* up = std::get_if<grammar::bbs::Upvote>(&planned)) up->kind = lowered_kind(up->kind);
  if (auto* del = std::get_if<grammar::bbs::Delete>(&planned)) del->kind = lowered_kind(del->kind);
  auto response = command::exec::exec(grammar::Commands{grammar::Bbs{planned}}, std::nullopt);
  if (!response) return std::unexpected(std::move(response.error()));
  const auto* posted = response->get_if<resp::BbsPosted>();
  const bool post = std::holds_alternative<grammar::bbs::Post>(command);
  // Only a Post answered with BbsPosted reports the new thread number. Every other write, or a
  // post answered any other way, shows the fallback acknowledgement.
  std::string line = post && posted != nullptr ? fmt::format("posted thread #{}", posted->id) : ack;
  return view::into_report(format, view::LinesView({std::move(line)}));
}

}  // namespace tosk_cli::bbs

namespace tosk_cli::messaging {

// Dispatches on the verb's type at compile time. Verbs outside messaging yield nullopt so the
// caller can try another router.
std::optional<tosk_protocol::Result<report::Report>> route(const command::grammar::Commands& command,
                                                           ctx::Format format) {
  namespace grammar = command::grammar;
  return std::visit(
      [&](const auto& verb) -> std::optional<tosk_protocol::Result<report::Report>> {
        using V = std::remove_cvref_t<decltype(verb)>;
        // Send and Recv take no format: their handlers always return plain lines.
        if constexpr (std::is_same_v<V, grammar::Dm>) return say::run_dm(verb.nick, verb.text, format);
        else if constexpr (std::is_same_v<V, grammar::Send>) return files::run_send(verb.nick, verb.path);
        else if constexpr (std::is_same_v<V, grammar::Recv>) return files::run_recv(verb.command);
        else if constexpr (std::is_same_v<V, grammar::Lobby>) return lobbies::run(verb, format);
        else if constexpr (std::is_same_v<V, grammar::Room>) return room::run(verb, format);
        else if constexpr (std::is_same_v<V, grammar::Bbs>) return bbs::run(verb, format);
        else return std::nullopt;
      },
      command);
}

}  // namespace tosk_cli::messaging
