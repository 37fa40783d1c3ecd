/*
 * Handles the two sealed-file operations: relaying a blob to one device of a nick, and
 * acknowledging a held blob. `files` dispatches on the message type and returns nullopt for
 * anything else, so the caller can try other areas. A relayed blob is appended to the target
 * Device's `blobs` under an id from the world-wide `next_blob_id` counter, and is also queued as a
 * push when the device has links. `blob_items` replays the held list, and an ack erases by id.
 */
#include "ops/ops.h"

#include <algorithm>

namespace tosk_standin::ops {

namespace server = tosk_protocol::signaling::server;
using tosk_protocol::Nick;
using tosk_protocol::ProtocolErrorCode;

namespace {

// The same item shape serves both the live push and the later replay from `blob_items`.
server::FileBlobItem item_of(const MailboxEntry& e) {
  return server::FileBlobItem{e.id, Nick::from_stored(e.from), e.ts, e.sealed};
}

Replies relay_file_to_device(World& w, LinkInfo& link, std::optional<OpId> op, const client::RelayFileToDevice& m) {
  auto nick = Nick::try_new(m.to);
  if (!nick) return op_result(op, ProtocolErrorCode::BadNick);
  // Existence is checked with `find` first; only after that is `account` used to reach the device
  // list.
  if (w.find(nick->str()) == nullptr) return op_result(op, ProtocolErrorCode::NotFound);
  Device* d = w.account(nick->str()).device(m.device_key);
  if (d == nullptr) return op_result(op, ProtocolErrorCode::UnknownDevice);
  // Ids come from one counter shared by all devices, so they are distinct across the world, not
  // counted per device.
  const std::int64_t id = w.next_blob_id++;
  d->blobs.push_back(MailboxEntry{id, *link.nick, tosk_protocol::now_secs(), m.sealed});
  // The blob stays in `blobs` even when it is pushed live; only `file_blob_ack` removes it.
  if (d->links > 0) w.pushes.push_back(Push{nick->str(), ServerMsg(item_of(d->blobs.back())), d->key});
  Replies out;
  // The count is the device's held total after this append, e.g. 3 when two unacknowledged blobs
  // were already held.
  out.emplace_back(server::RelayFileStored{*nick, id, static_cast<std::uint32_t>(d->blobs.size())});
  for (auto& r : op_result(op)) out.push_back(std::move(r));
  return out;
}

Replies file_blob_ack(World& w, LinkInfo& link, std::optional<OpId> op, const client::FileBlobAck& m) {
  // An ack from a link without a device, or for an id not held, changes nothing and still answers
  // success.
  if (link.device) {
    if (Device* d = w.account(*link.nick).device(*link.device)) {
      std::erase_if(d->blobs, [&](const MailboxEntry& e) { return e.id == m.id; });
    }
  }
  return op_result(op);
}

}  // namespace

Replies blob_items(const Device& d) {
  Replies out;
  for (const auto& e : d.blobs) out.emplace_back(item_of(e));
  return out;
}

std::optional<Replies> files(World& w, LinkInfo& link, std::optional<OpId> op, const ClientMsg& m) {
  if (const auto* f = m.get_if<client::RelayFileToDevice>()) return relay_file_to_device(w, link, op, *f);
  if (const auto* ack = m.get_if<client::FileBlobAck>()) return file_blob_ack(w, link, op, *ack);
  return std::nullopt;
}

}  // namespace tosk_standin::ops
