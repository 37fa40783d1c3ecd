#include "ops/ops.h"

#include <algorithm>

namespace tosk_standin::ops {

namespace server = tosk_protocol::signaling::server;
using tosk_protocol::Nick;
using tosk_protocol::ProtocolErrorCode;

Replies mailbox_items(const Device& d) {
  Replies out;
  for (const auto& e : d.mailbox) {
    out.emplace_back(server::MailboxItem{e.id, Nick::from_stored(e.from), e.ts, false,
                                         tosk_protocol::signaling::MailboxPayload(tosk_protocol::signaling::mailbox::Sealed{e.sealed})});
  }
  return out;
}

namespace {

Replies relay_dm_to_device(World& w, LinkInfo& link, std::optional<OpId> op, const client::RelayDmToDevice& m) {
  auto nick = Nick::try_new(m.to);
  if (!nick) return op_result(op, ProtocolErrorCode::BadNick);
  if (w.find(nick->str()) == nullptr) return op_result(op, ProtocolErrorCode::NotFound);
  Device* d = w.account(nick->str()).device(m.device_key);
  if (d == nullptr) return op_result(op, ProtocolErrorCode::UnknownDevice);
  const TimestampSecs now = tosk_protocol::now_secs();
  if (d->links > 0) {
    server::RelayDmRecv recv{Nick::from_stored(*link.nick), m.sealed, now};
    if (w.dm_twice) w.pushes.push_back(Push{nick->str(), ServerMsg(recv), d->key});
    w.pushes.push_back(Push{nick->str(), ServerMsg(std::move(recv)), d->key});
    return op_result(op);
  }
  const std::int64_t id = w.next_mailbox_id++;
  d->mailbox.push_back(MailboxEntry{id, *link.nick, now, m.sealed});
  Replies out;
  if (!w.withhold_mailboxed) out.emplace_back(server::RelayDmMailboxed{*nick, id});
  for (auto& r : op_result(op)) out.push_back(std::move(r));
  return out;
}

Replies mailbox_ack(World& w, LinkInfo& link, std::optional<OpId> op, const client::MailboxAck& m) {
  if (link.device) {
    if (Device* d = w.account(*link.nick).device(*link.device)) {
      std::erase_if(d->mailbox, [&](const MailboxEntry& e) { return e.id == m.id; });
    }
  }
  return op_result(op);
}

}  // namespace

std::optional<Replies> dms(World& w, LinkInfo& link, std::optional<OpId> op, const ClientMsg& m) {
  if (const auto* dm = m.get_if<client::RelayDmToDevice>()) return relay_dm_to_device(w, link, op, *dm);
  if (const auto* ack = m.get_if<client::MailboxAck>()) return mailbox_ack(w, link, op, *ack);
  return std::nullopt;
}

std::optional<std::string> dm_control(World& w, const std::string& cmd, const std::string& rest) {
  bool* flag = nullptr;
  if (cmd == "forge-grants") flag = &w.forge_grants;
  if (cmd == "withhold-mailboxed") flag = &w.withhold_mailboxed;
  if (cmd == "dm-twice") flag = &w.dm_twice;
  if (flag == nullptr) return std::nullopt;
  if (rest != "on" && rest != "off") return cmd + " on|off";
  *flag = rest == "on";
  return std::string();
}

}  // namespace tosk_standin::ops
