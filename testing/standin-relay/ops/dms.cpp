/*
 * Delivers a sealed DM to one named device of a nick. Each DM is logged first, then handed to a
 * played device, pushed to a device with live links, or stored in its mailbox, tried in that
 * order. A mailbox entry is removed by an ack from a link bound to that device, and mailbox_items
 * turns the entries into mailbox messages. dm_control runs text control commands that change the
 * World's device lists, mailboxes and behaviour flags. It returns an empty string on success,
 * usage or error text on a refusal, and nullopt for a command it does not know.
 */
#include "ops/ops.h"

#include <algorithm>
#include <sstream>

namespace tosk_standin::ops {

namespace server = tosk_protocol::signaling::server;
using tosk_protocol::Nick;
using tosk_protocol::ProtocolErrorCode;

// Makes one MailboxItem per entry, in mailbox order.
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
  // The checks go from the nick's form to the account to the device, so the error names the first
  // thing that is missing.
  if (!nick) return op_result(op, ProtocolErrorCode::BadNick);
  if (w.find(nick->str()) == nullptr) return op_result(op, ProtocolErrorCode::NotFound);
  Device* d = w.account(nick->str()).device(m.device_key);
  if (d == nullptr) return op_result(op, ProtocolErrorCode::UnknownDevice);
  const TimestampSecs now = tosk_protocol::now_secs();
  // The DM is logged before delivery with id 0, so replay-dms can offer every DM again, delivered
  // or not, under a fresh id.
  w.sealed_log.emplace_back(nick->str(), d->key, MailboxEntry{0, *link.nick, now, m.sealed});
  // When the played nick's device is this one, the DM goes straight to played_receives, with no
  // push and no mailbox entry.
  if (auto played = w.played.find(nick->str());
      played != w.played.end() && played->second.device.public_key() == d->key) {
    played_receives(w, nick->str(), *link.nick, m.sealed);
    return op_result(op);
  }
  if (d->links > 0) {
    server::RelayDmRecv recv{Nick::from_stored(*link.nick), m.sealed, now};
    // With dm_twice set, the same message is queued once more ahead of the normal push.
    if (w.dm_twice) w.pushes.push_back(Push{nick->str(), ServerMsg(recv), d->key});
    w.pushes.push_back(Push{nick->str(), ServerMsg(std::move(recv)), d->key});
    return op_result(op);
  }
  // The cap applies only when the device has no live links. With a cap of 2 and two entries
  // waiting, a third DM is refused.
  if (w.mailbox_cap && d->mailbox.size() >= *w.mailbox_cap) {
    // In op mode the refusal answers the operation itself with MailboxFull.
    if (w.cap_by_op) return op_result(op, ProtocolErrorCode::MailboxFull);
    // As the relay refuses a full mailbox: an error naming no operation,
    // which is left unanswered.
    return {ServerMsg(server::Error{tosk_protocol::ProtocolError{ProtocolErrorCode::MailboxFull, "mailbox full"}})};
  }
  // This counter is shared with replay-dms, so mailbox ids do not repeat between the two.
  const std::int64_t id = w.next_mailbox_id++;
  d->mailbox.push_back(MailboxEntry{id, *link.nick, now, m.sealed});
  Replies out;
  // The mailboxed notice comes before the operation's result unless withhold_mailboxed is set.
  if (!w.withhold_mailboxed) out.emplace_back(server::RelayDmMailboxed{*nick, id});
  for (auto& r : op_result(op)) out.push_back(std::move(r));
  return out;
}

Replies mailbox_ack(World& w, LinkInfo& link, std::optional<OpId> op, const client::MailboxAck& m) {
  // An ack from a link with no device, or for an unknown id, removes nothing but is still answered
  // with success.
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
  if (cmd == "add-device") {
    // A relay slipping a key of its own into a nick's device list: whois
    // lists it (offline) and DMs sealed to it wait in its mailbox.
    const auto sp = rest.find(' ');
    // The nick is everything before the first space; without a space, the usage text is returned
    // as the error.
    if (sp == std::string::npos) return std::string("add-device <nick> <hex key>");
    auto key = tosk_protocol::PeerKey::from_hex(rest.substr(sp + 1));
    if (!key) return std::string("bad key");
    Account& acct = w.account(rest.substr(0, sp));
    // A key that is already listed is not added again, and the call still succeeds.
    if (acct.device(*key) == nullptr) acct.devices.push_back(Device{*key});
    return std::string();
  }
  if (cmd == "prefer-device") {
    // The relay putting a device first in every list of a nick's devices,
    // the one a sender takes for the nick's own.
    const auto sp = rest.find(' ');
    if (sp == std::string::npos) return std::string("prefer-device <nick> <hex key>");
    auto key = tosk_protocol::PeerKey::from_hex(rest.substr(sp + 1));
    if (!key) return std::string("bad key");
    auto& devices = w.account(rest.substr(0, sp)).devices;
    auto it = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.key == *key; });
    if (it == devices.end()) return std::string("no such device");
    // Moves the chosen device to the front while the rest keep their order: A, B, C with C
    // preferred becomes C, A, B.
    std::rotate(devices.begin(), it, it + 1);
    return std::string();
  }
  if (cmd == "replay-dms") {
    // Every sealed DM the nick was ever sent, offered again as new mailbox
    // items: the way a relay replays after the recipient restarted.
    std::size_t n = 0;
    for (const auto& [to, device, entry] : w.sealed_log) {
      if (to != rest) continue;
      Device* d = w.account(to).device(device);
      // Log entries for a device that is no longer listed are skipped and not counted.
      if (d == nullptr) continue;
      MailboxEntry again = entry;
      again.id = w.next_mailbox_id++;
      d->mailbox.push_back(std::move(again));
      ++n;
    }
    if (n == 0) return std::string("nothing to replay");
    return std::string();
  }
  if (cmd == "mailbox-cap") {
    // Takes a count and an optional mode. "3 op" caps at three and refuses through the operation;
    // "3" or "3 bare" caps at three with a bare error.
    std::istringstream in(rest);
    std::string n, how;
    in >> n >> how;
    if (n == "off") {
      w.mailbox_cap.reset();
      return std::string();
    }
    try {
      w.mailbox_cap = std::stoul(n);
    } catch (...) {
      return std::string("mailbox-cap <n> [bare|op] | off");
    }
    if (!how.empty() && how != "bare" && how != "op") return std::string("mailbox-cap <n> [bare|op] | off");
    w.cap_by_op = how == "op";
    return std::string();
  }
  if (cmd == "pad-whois") {
    // A relay listing any number of devices it made up for every nick.
    try {
      w.pad_whois = std::stoul(rest);
    } catch (...) {
      return std::string("pad-whois <count>");
    }
    return std::string();
  }
  // Each remaining command sets one flag. An unknown command returns nullopt so another handler
  // can try it, and a flag command given anything but on or off gets its usage text.
  bool* flag = nullptr;
  if (cmd == "withhold-grants") flag = &w.withhold_grants;
  if (cmd == "withhold-one-time") flag = &w.withhold_one_time;
  if (cmd == "forge-grants") flag = &w.forge_grants;
  if (cmd == "withhold-mailboxed") flag = &w.withhold_mailboxed;
  if (cmd == "dm-twice") flag = &w.dm_twice;
  if (cmd == "drop-bundles") flag = &w.drop_bundles;
  if (flag == nullptr) return std::nullopt;
  if (rest != "on" && rest != "off") return cmd + " on|off";
  *flag = rest == "on";
  return std::string();
}

}  // namespace tosk_standin::ops
