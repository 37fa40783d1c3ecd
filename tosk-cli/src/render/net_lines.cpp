/*
 * Turns daemon replies for the net diag and inbox commands into display lines. It also holds the
 * inbox command's decisions: how long to wait for a reply, and whether, and up to which message,
 * to mark messages read. Each function checks the reply's variant first and falls back to a fixed
 * line or an empty result when the kind does not match. mark_read_target builds on
 * mark_read_wanted and then asks tosk_view::inbox::ack_through for the message to acknowledge
 * through.
 */
#include "tosk_cli/render/net_lines.h"

#include <fmt/format.h>

#include "render/text.h"
#include "tosk_view/inbox_ack.h"

namespace tosk_cli::net {

namespace {

using render_text::esc;
using render_text::join_escaped;
namespace resp = tosk_protocol::resp;

// Absent optionals, empty strings and empty lists all show as "(none)"; present values are
// escaped, and list items are joined with ", ".
std::string opt_or_none(const std::optional<std::string>& v) { return v ? esc(*v) : "(none)"; }
std::string text_or_none(const std::string& v) { return v.empty() ? "(none)" : esc(v); }
std::string list_or_none(const std::vector<std::string>& v) { return v.empty() ? "(none)" : join_escaped(v, ", "); }

}  // namespace

std::vector<std::string> diag_lines(const tosk_protocol::CmdResponse& reply) {
  const auto* d = reply.get_if<resp::NetDiag>();
  // Any reply other than NetDiag becomes one fixed line rather than an error.
  if (d == nullptr) return {"unexpected response"};
  const auto& n = d->value;
  return {
      "udp v4:               " + opt_or_none(n.udp_v4),
      "udp v6:               " + opt_or_none(n.udp_v6),
      "local candidates:     " + list_or_none(n.local_candidates),
      "lan candidates:       " + list_or_none(n.lan_candidates),
      "reflexive candidates: " + list_or_none(n.reflexive_candidates),
      fmt::format("ipv6 reachable:       {}", n.ipv6_reachable),
      "nat type:             " + text_or_none(n.nat),
      "verdict:              " + text_or_none(n.verdict),
  };
}

// Both Inbox and InboxList replies carry lines. A reply of any other kind says "no recent inbound
// messages", while a matching reply with no lines says "no unread messages".
std::vector<std::string> inbox_lines(const tosk_protocol::CmdResponse& reply) {
  const std::vector<std::string>* lines = nullptr;
  if (const auto* i = reply.get_if<resp::Inbox>()) lines = &i->lines;
  if (const auto* i = reply.get_if<resp::InboxList>()) lines = &i->lines;
  if (lines == nullptr) return {"no recent inbound messages"};
  if (lines->empty()) return {"no unread messages"};
  std::vector<std::string> out;
  out.reserve(lines->size());
  for (const auto& line : *lines) out.push_back(esc(line));
  return out;
}

// A wait plan gets its own wait time plus five seconds of slack, so 30000 ms becomes 35 s. Every
// other plan gets a flat ten seconds.
std::chrono::milliseconds wait_budget(const command::plan::Plan& plan) {
  if (const auto* wait = std::get_if<command::plan::WaitPlan>(&plan)) {
    return std::chrono::milliseconds(wait->wait_ms) + std::chrono::seconds(5);
  }
  return std::chrono::seconds(10);
}

std::optional<std::string> inbox_consumer(const command::grammar::Commands& command) {
  if (const auto* inbox = std::get_if<command::grammar::Inbox>(&command)) return inbox->consumer;
  return std::nullopt;
}

// Marking read applies only to an inbox command with a conversation set and no peek. Its reply
// must also be an InboxList holding at least one message.
bool mark_read_wanted(const command::grammar::Commands& command, const tosk_protocol::CmdResponse& reply) {
  const auto* inbox = std::get_if<command::grammar::Inbox>(&command);
  if (inbox == nullptr || inbox->peek || !inbox->convo) return false;
  const auto* list = reply.get_if<resp::InboxList>();
  return list != nullptr && !list->messages.empty();
}

std::optional<std::uint64_t> mark_read_target(const command::grammar::Commands& command,
                                              const tosk_protocol::CmdResponse& reply,
                                              const tosk_protocol::CmdResponse* summary) {
  // A second, summary reply listing the unread messages is required; if it is missing or is not an
  // InboxList, nothing is marked.
  if (!mark_read_wanted(command, reply) || summary == nullptr) return std::nullopt;
  const auto* unread = summary->get_if<resp::InboxList>();
  if (unread == nullptr) return std::nullopt;
  // Dereferencing reply's InboxList is sound because mark_read_wanted has already checked that it
  // exists.
  return tosk_view::inbox::ack_through(reply.get_if<resp::InboxList>()->messages, unread->messages);
}

}  // namespace tosk_cli::net
