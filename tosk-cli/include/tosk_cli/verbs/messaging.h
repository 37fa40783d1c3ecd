// The verbs that move messages: `dm`, `lobby`, `room` and `bbs`, and the
// route of those and of `send` and `recv` (transfers.h). Each makes its
// daemon round trips (starting the daemon when none answers) and returns
// what to present. Plan refusals reach no daemon. Blocking; one exchange at
// a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tosk_cli/command/grammar.h"
#include "tosk_cli/ctx.h"
#include "tosk_cli/report/report.h"
#include "tosk_protocol/error.h"

namespace tosk_cli::lobbies {

// Show and join; leave and say go to their own routines.
tosk_protocol::Result<report::Report> run(const command::grammar::Lobby& lobby, ctx::Format format);
tosk_protocol::Result<report::Report> leave(ctx::Format format);
// Says the words in the lobby the daemon reports; "no lobby joined" when
// it reports none or cannot be asked.
tosk_protocol::Result<report::Report> say_only(const command::grammar::lobby::Say& say, ctx::Format format);

}  // namespace tosk_cli::lobbies

namespace tosk_cli::room {

tosk_protocol::Result<report::Report> run(const command::grammar::Room& room, ctx::Format format);
tosk_protocol::Result<report::Report> run_list(ctx::Format format);
tosk_protocol::Result<report::Report> run_messages(const command::grammar::Room& room, ctx::Format format);

}  // namespace tosk_cli::room

namespace tosk_cli::say {

// The words to the room, reported as the message outcome.
tosk_protocol::Result<report::Report> run_room_say(std::string room_id, std::vector<std::string> words,
                                                   ctx::Format format);

}  // namespace tosk_cli::say

namespace tosk_cli::bbs {

// A bare `tosk bbs` lists 20 threads.
tosk_protocol::Result<report::Report> run(const command::grammar::Bbs& bbs, ctx::Format format);
tosk_protocol::Result<report::Report> thread(std::int64_t id, ctx::Format format);
// "[flux] {balance}" from the daemon's snapshot, as lines in every format.
tosk_protocol::Result<report::Report> flux();
// Post, reply, upvote and delete: through the daemon, or signed over HTTPS
// when TOSK_BBS_HTTP says so.
tosk_protocol::Result<report::Report> run_write(const command::grammar::BbsCommand& command, ctx::Format format);

}  // namespace tosk_cli::bbs

namespace tosk_cli::messaging {

// The route of a messaging verb; none for any other verb.
std::optional<tosk_protocol::Result<report::Report>> route(const command::grammar::Commands& command,
                                                           ctx::Format format);

}  // namespace tosk_cli::messaging
