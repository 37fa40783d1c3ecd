// The seven tool operations: text check, the one command, `call`, the reply
// rule; and for the inbox, marking what it returned read.
#include <fmt/format.h>

#include <algorithm>

#include "tosk_mcp/daemon_call.h"
#include "tosk_mcp/tosk_mcp.h"
#include "tosk_protocol/cmd_rules.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_view/inbox_ack.h"
#include "tosk_view/recent.h"

namespace tosk_mcp {

namespace {

using Json = nlohmann::json;
using tosk_protocol::CmdResponse;
using tosk_protocol::InboxMessage;
using tosk_protocol::cmd::Cmd;
using tosk_protocol::cmd::Target;
namespace cmd = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;

constexpr std::uint32_t default_inbox_limit = 50;
constexpr std::string_view inbox_consumer = tosk_protocol::cmd::mcp_consumer;

RpcError unexpected_reply() { return RpcError{internal_error, "unexpected daemon reply"}; }

ToolOutcome text_result(std::string text) { return ToolResult{std::move(text), std::nullopt, std::nullopt}; }

// "@nick" speaks to a person (only the first "@" goes); any other string,
// the empty one included, names a room. The daemon judges either.
std::optional<Target> say_target(const std::optional<std::string>& target) {
  if (!target) return std::nullopt;
  if (!target->empty() && target->front() == '@') return Target::peer(target->substr(1));
  return Target::room(*target);
}

std::string without_leading_ats(const std::string& nick) {
  const auto first = nick.find_first_not_of('@');
  return first == std::string::npos ? std::string() : nick.substr(first);
}

// Members sort by name when written; `kind` and `room_id` stay behind.
Json message_value(const InboxMessage& m) {
  return Json{{"seq", m.seq},
              {"convo", m.convo},
              {"text", m.text},
              {"ts", m.ts},
              {"prov", Json{{"from", m.from}, {"trust", m.trust}, {"transport", m.transport}}},
              {"mention", m.mention},
              {"addressed", m.addressed}};
}

Json whois_value(const resp::Whois& w) {
  return Json{{"device_keys", w.device_keys},
              {"last_seen", w.last_seen},
              {"nick", w.nick},
              {"online", w.online},
              {"peer_key", w.peer_key ? Json(*w.peer_key) : Json(nullptr)}};
}

// The server's own consumer's unread records, in seq order, with the unread
// count of each conversation; none when the daemon cannot say.
std::optional<resp::InboxList> unread_summary(std::uint32_t limit, const tosk_ipc::EnvLookup& env) {
  cmd::InboxList list;
  list.limit = limit;
  list.consumer = std::string(inbox_consumer);
  auto reply = call(Cmd{std::move(list)}, env);
  if (!reply) return std::nullopt;
  const auto* got = reply->get_if<resp::InboxList>();
  if (!got) return std::nullopt;
  return *got;
}

// Marks what a listing returned read for the server's consumer, as `tosk
// wait --ack` does for its own, so the next call goes on past it. A listing
// of one conversation is marked in that conversation alone: other
// conversations' unread records before it stay unread. A daemon too old to
// mark one conversation gets the cursor moved only as far as no other
// conversation's unread record lies before the listing. A failed look-up or
// acknowledgement marks nothing and fails nothing. The seq marked through,
// if any.
std::optional<std::uint64_t> mark_read(const std::vector<InboxMessage>& shown, bool one_convo,
                                       const tosk_ipc::EnvLookup& env) {
  const std::uint64_t highest = std::ranges::max(shown, {}, &InboxMessage::seq).seq;
  std::optional<std::uint64_t> through;
  if (!one_convo) {
    // The summary's messages are the consumer's unread records from its cursor on.
    through = highest;
  } else if (call(Cmd{cmd::InboxMark{std::string(inbox_consumer), shown.front().convo, highest}}, env)) {
    return highest;
  } else if (auto unread = unread_summary(static_cast<std::uint32_t>(shown.size()), env)) {
    through = tosk_view::inbox::ack_through(shown, unread->messages);
  }
  if (!through) return std::nullopt;
  if (!call(Cmd{cmd::InboxAck{std::string(inbox_consumer), *through}}, env)) return std::nullopt;
  return through;
}

struct More {
  std::uint64_t count = 0;
  std::string note;
};

// How many unread messages follow what a listing returned (in its
// conversation, when it named one), and how the agent reads them.
std::optional<More> more_after(const std::vector<InboxMessage>& shown, const std::optional<std::string>& convo,
                               std::optional<std::uint64_t> marked, const tosk_ipc::EnvLookup& env) {
  const auto unread = unread_summary(1, env);
  if (!unread) return std::nullopt;
  More more;
  for (const auto& u : unread->unread) {
    if (!convo || u.convo == shown.front().convo) more.count += u.count;
  }
  if (more.count == 0) return std::nullopt;
  const std::string messages = more.count == 1 ? "message" : "messages";
  const std::string follow = more.count == 1 ? "follows" : "follow";
  const std::uint64_t highest = std::ranges::max(shown, {}, &InboxMessage::seq).seq;
  if (!convo) {
    more.note = fmt::format("{} more unread {} {}: call tosk_inbox again to read them (each call marks what it "
                            "returns as read).",
                            more.count, messages, follow);
  } else if (marked && *marked >= highest) {
    more.note = fmt::format("{} more unread {} in {} {}: call tosk_inbox again with this convo and "
                            "\"unread_only\": true to read them (each call marks what it returns as read).",
                            more.count, messages, tosk_protocol::dump_json(Json(shown.front().convo)), follow);
  } else {
    // Unread records of other conversations come first: only the listing
    // of every conversation moves past them.
    more.note = fmt::format("{} more unread {} in {} {}, after unread messages of other conversations: call "
                            "tosk_inbox without a convo to read every unread message in order (each call marks "
                            "what it returns as read).",
                            more.count, messages, tosk_protocol::dump_json(Json(shown.front().convo)), follow);
  }
  return more;
}

}  // namespace

ToolOutcome ToskMcp::tosk_say(SayArgs args) const {
  if (auto e = check_text(args.text)) return std::unexpected(*e);
  auto reply = call(Cmd{cmd::Send{std::move(args.text), say_target(args.target)}}, env_);
  if (!reply) return std::unexpected(reply.error());
  return text_result("sent");
}

ToolOutcome ToskMcp::tosk_dm(DmArgs args) const {
  if (auto e = check_text(args.text)) return std::unexpected(*e);
  auto reply = call(Cmd{cmd::Send{std::move(args.text), Target::peer(without_leading_ats(args.nick))}}, env_);
  if (!reply) return std::unexpected(reply.error());
  return text_result("sent");
}

ToolOutcome ToskMcp::tosk_inbox(InboxArgs args) const {
  cmd::InboxList list;
  list.convo = std::move(args.convo);
  list.unread_only = args.unread_only;
  list.limit = args.limit.value_or(default_inbox_limit);
  list.consumer = std::string(inbox_consumer);
  auto reply = call(Cmd{std::move(list)}, env_);
  if (!reply) return std::unexpected(reply.error());
  const auto* got = reply->get_if<resp::InboxList>();
  if (!got) return std::unexpected(unexpected_reply());
  Json messages = Json::array();
  for (const InboxMessage& m : got->messages) messages.push_back(message_value(m));
  ToolResult result{tosk_protocol::dump_json(messages), Json{{"messages", std::move(messages)}}, std::nullopt};
  if (got->messages.empty()) return result;
  const auto marked = mark_read(got->messages, args.convo.has_value(), env_);
  if (auto more = more_after(got->messages, args.convo, marked, env_)) {
    (*result.structured)["more"] = more->count;
    (*result.structured)["note"] = more->note;
    result.note = std::move(more->note);
  }
  return result;
}

ToolOutcome ToskMcp::tosk_snapshot() const {
  auto reply = call(Cmd{cmd::Snapshot{}}, env_);
  if (!reply) return std::unexpected(reply.error());
  auto* got = reply->get_if<resp::Snapshot>();
  if (!got) return std::unexpected(unexpected_reply());
  tosk_view::recent::drop_stream_only(got->value);
  // The record's own member order, not sorted.
  return text_result(tosk_protocol::to_json_text(got->value));
}

ToolOutcome ToskMcp::tosk_whois(WhoisArgs args) const {
  auto reply = call(Cmd{cmd::Whois{std::move(args.nick)}}, env_);
  if (!reply) return std::unexpected(reply.error());
  const auto* got = reply->get_if<resp::Whois>();
  if (!got) return std::unexpected(unexpected_reply());
  return text_result(tosk_protocol::dump_json(whois_value(*got)));
}

ToolOutcome ToskMcp::tosk_post(PostArgs args) const {
  if (auto e = check_text(args.text)) return std::unexpected(*e);
  auto reply = call(Cmd{cmd::BbsPost{std::move(args.subject), std::move(args.text)}}, env_);
  if (!reply) return std::unexpected(reply.error());
  const auto* got = reply->get_if<resp::BbsPosted>();
  if (!got) return std::unexpected(unexpected_reply());
  return text_result(fmt::format("posted thread {}", got->id));
}

ToolOutcome ToskMcp::tosk_reply(ReplyArgs args) const {
  if (auto e = check_text(args.text)) return std::unexpected(*e);
  auto reply = call(Cmd{cmd::BbsReply{args.thread, std::move(args.subject), std::move(args.text)}}, env_);
  if (!reply) return std::unexpected(reply.error());
  const auto* got = reply->get_if<resp::BbsPosted>();
  if (!got) return std::unexpected(unexpected_reply());
  return text_result(fmt::format("replied {}", got->id));
}

}  // namespace tosk_mcp
