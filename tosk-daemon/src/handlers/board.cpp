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
  std::string label = "BbsPostOk";
  auto got = co_await st->roundtrip<state::types::BbsPostOpReply>(std::move(msg), board_reply_wait, std::move(label));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return CmdResponse(resp::BbsPosted{got->id});
}

cmd::CmdErr bad_board_kind(const tosk_protocol::Error& e) { return cmd::CmdErr(e.code(), e.message()); }

}  // namespace

rt::Task<dispatch::Outcome> handle(StatePtr st, c::BbsList cmd) {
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
  auto kind = tosk_protocol::parse_bbs_target_kind(cmd.kind);
  if (!kind) co_return std::unexpected(bad_board_kind(kind.error()));
  ClientMsg msg(client::BbsUpvote{*kind, cmd.id});
  auto done = co_await board_write(std::move(st), std::move(msg));
  co_return done;
}

rt::Task<dispatch::Outcome> handle(StatePtr st, c::BbsDelete cmd) {
  auto kind = tosk_protocol::parse_bbs_target_kind(cmd.kind);
  if (!kind) co_return std::unexpected(bad_board_kind(kind.error()));
  ClientMsg msg(client::BbsDelete{*kind, cmd.id});
  auto done = co_await board_write(std::move(st), std::move(msg));
  co_return done;
}

rt::Task<dispatch::Outcome> handle(StatePtr st, c::BbsSubscribe cmd) {
  ClientMsg msg(client::BbsSubscribe{cmd.since_id});
  const auto op = co_await st->enqueue(std::move(msg));
  co_return CmdResponse(resp::Sent{true, op.value});
}

}  // namespace tosk_daemon::handlers
