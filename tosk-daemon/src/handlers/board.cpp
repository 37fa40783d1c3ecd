/*
 * Turns board commands into relay messages and answers with what the relay sends back. Each read
 * or write goes through st->roundtrip, which gets the message, the board_reply_wait limit and a
 * label, and any error it returns is handed back unchanged. Posts, replies, upvotes and deletions
 * share board_write, which expects a BbsPostOpReply and answers with its id. Upvotes and deletions
 * first pass through board_target, which parses the kind text. A subscription is only enqueued: it
 * waits for no relay reply.
 */
#include "tosk_daemon/handlers/board.h"

#include "tosk_daemon/state/relay_ops.h"
#include "tosk_protocol/cmd_rules.h"
#include "tosk_protocol/signaling/client.h"

namespace tosk_daemon::handlers {

namespace resp = tosk_protocol::resp;
namespace client = tosk_protocol::signaling::client;
using tosk_protocol::CmdResponse;
using tosk_protocol::signaling::ClientMsg;
using StatePtr = std::shared_ptr<state::DaemonState>;

namespace {

// A post, reply, upvote or deletion: the relay answers with the id.
rt::Task<dispatch::Outcome> board_write(StatePtr st, ClientMsg msg) {
  // Every write uses the same label and reply type, so a post, a reply, an upvote and a deletion
  // are all answered by a BbsPostOpReply carrying an id.
  std::string label = "BbsPostOk";
  auto got = co_await st->roundtrip<state::types::BbsPostOpReply>(std::move(msg), board_reply_wait, std::move(label));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return CmdResponse(resp::BbsPosted{got->id});
}

// An upvote or a deletion of a thread or a reply; a kind text other than
// "thread" or "reply" is refused before anything is sent.
template <class Msg>
rt::Task<dispatch::Outcome> board_target(StatePtr st, std::string kind_text, std::int64_t id) {
  auto kind = tosk_protocol::parse_bbs_target_kind(kind_text);
  // A kind that fails to parse keeps its own code and message, rewrapped as a CmdErr; the relay is
  // never contacted in that case.
  if (!kind) co_return std::unexpected(cmd::CmdErr(kind.error().code(), kind.error().message()));
  ClientMsg msg(Msg{*kind, id});
  auto done = co_await board_write(std::move(st), std::move(msg));
  co_return done;
}

}  // namespace

rt::Task<dispatch::Outcome> handle(StatePtr st, c::BbsList cmd) {
  // The requested limit goes through bbs_list_limit before it is sent; before_id is passed on as
  // typed.
  ClientMsg msg(client::BbsList{tosk_protocol::cmd::bbs_list_limit(cmd.limit), cmd.before_id});
  std::string label = "BbsThreads";
  auto got = co_await st->roundtrip<state::types::BbsThreadsOpReply>(std::move(msg), board_reply_wait, std::move(label));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return CmdResponse(resp::BbsList{std::move(got->threads)});
}

rt::Task<dispatch::Outcome> handle(StatePtr st, c::BbsThread cmd) {
  ClientMsg msg(client::BbsThread{cmd.id});
  std::string label = "BbsThreadView";
  auto got = co_await st->roundtrip<state::types::BbsThreadOpReply>(std::move(msg), board_reply_wait, std::move(label));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return CmdResponse(resp::BbsThreadView{std::move(got->thread), std::move(got->replies)});
}

rt::Task<dispatch::Outcome> handle(StatePtr st, c::BbsPost cmd) {
  ClientMsg msg(client::BbsPost{std::move(cmd.subject), std::move(cmd.text)});
  return board_write(std::move(st), std::move(msg));
}

rt::Task<dispatch::Outcome> handle(StatePtr st, c::BbsReply cmd) {
  ClientMsg msg(client::BbsReply{cmd.thread_id, std::move(cmd.subject), std::move(cmd.text)});
  return board_write(std::move(st), std::move(msg));
}

rt::Task<dispatch::Outcome> handle(StatePtr st, c::BbsUpvote cmd) {
  return board_target<client::BbsUpvote>(std::move(st), std::move(cmd.kind), cmd.id);
}

rt::Task<dispatch::Outcome> handle(StatePtr st, c::BbsDelete cmd) {
  return board_target<client::BbsDelete>(std::move(st), std::move(cmd.kind), cmd.id);
}

rt::Task<dispatch::Outcome> handle(StatePtr st, c::BbsSubscribe cmd) {
  ClientMsg msg(client::BbsSubscribe{cmd.since_id});
  // The answer is Sent with true and the enqueued op's value, returned as soon as the message is
  // queued rather than when the relay replies.
  const auto op = co_await st->enqueue(std::move(msg));
  co_return CmdResponse(resp::Sent{true, op.value});
}

}  // namespace tosk_daemon::handlers
