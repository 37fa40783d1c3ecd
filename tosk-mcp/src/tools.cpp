// The seven tool operations: text check, the one command, `call`, the reply rule.
#include <fmt/format.h>

#include "tosk_mcp/daemon_call.h"
#include "tosk_mcp/tosk_mcp.h"
#include "tosk_protocol/codec/codec.h"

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
constexpr std::string_view inbox_consumer = "tosk-mcp";

RpcError unexpected_reply() { return RpcError{internal_error, "unexpected daemon reply"}; }

ToolOutcome text_result(std::string text) { return ToolResult{std::move(text), std::nullopt}; }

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
  std::string text = tosk_protocol::dump_json(messages);
  return ToolResult{std::move(text), Json{{"messages", std::move(messages)}}};
}

ToolOutcome ToskMcp::tosk_snapshot() const {
  auto reply = call(Cmd{cmd::Snapshot{}}, env_);
  if (!reply) return std::unexpected(reply.error());
  const auto* got = reply->get_if<resp::Snapshot>();
  if (!got) return std::unexpected(unexpected_reply());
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
