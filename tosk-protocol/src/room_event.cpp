/*
 * Serialises a room event into a newline-separated text preimage, signs it with Ed25519, and names
 * the event by the BLAKE3 hash of those same bytes. sign sorts and deduplicates parents before
 * building the preimage. verify refuses parents that are not strictly ascending rather than
 * reordering them, because reordering would change the signed bytes. verify runs its cheap limit
 * checks first, builds the preimage once, checks the signature and returns the id that event_id
 * would compute.
 */
#include "tosk_protocol/room_event.h"

#include <algorithm>
#include <string>

#include "tosk_protocol/crypto/blake3.h"
#include "tosk_protocol/hex.h"

namespace tosk_protocol {

namespace {

void line(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
}

void line(Bytes& out, std::uint64_t n) { line(out, std::to_string(n)); }

// The kind's index and its raw data (key bytes or text bytes).
std::pair<std::size_t, ByteView> kind_data(const RoomEventKind& kind) {
  using namespace room_event_kind;
  if (auto* c = kind.get_if<Created>()) return {kind.index(), c->peer_key.bytes};
  if (auto* j = kind.get_if<Joined>()) return {kind.index(), j->peer_key.bytes};
  if (auto* m = kind.get_if<Message>()) return {kind.index(), as_bytes(m->text)};
  // Kinds other than these three add no data; the index alone still tells kinds apart in the
  // preimage.
  return {kind.index(), {}};
}

}  // namespace

std::string_view display(RejectReason r) {
  switch (r) {
    case RejectReason::TooManyParents: return "too many parents";
    case RejectReason::ParentsNotAscending: return "parents not strictly ascending";
    case RejectReason::TextTooLong: return "message text too long";
    case RejectReason::NickTooLong: return "nick too long";
    case RejectReason::EventTooLarge: return "event too large";
    case RejectReason::BadKey: return "invalid signing key";
    case RejectReason::BadSignature: break;
  }
  // Reached by BadSignature and by any value outside the listed cases.
  return "bad signature";
}

Bytes RoomEvent::preimage() const {
  const auto [index, data] = kind_data(kind);
  Bytes out;
  // Only a capacity hint; a low estimate costs a reallocation, not a different preimage.
  out.reserve(200 + sender_nick.size() + 65 * parents.size() + data.size());
  line(out, room_event_tag);
  line(out, hex::encode(room.bytes));
  line(out, ts);
  line(out, hex::encode(sender_sign_key));
  // The nick and the kind data each follow their byte count, so their bytes can be read back
  // without depending on where newlines fall.
  line(out, sender_nick.size());
  line(out, sender_nick);
  line(out, parents.size());
  for (const auto& p : parents) line(out, hex::encode(p));
  line(out, index);
  line(out, data.size());
  // The kind data is appended raw with no trailing newline and ends the preimage.
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

EventId RoomEvent::event_id() const { return crypto::blake3(preimage()); }

RoomEvent RoomEvent::sign(const RendezvousHash& room, std::vector<EventId> parents, TimestampMs ts,
                          std::string sender_nick, RoomEventKind kind,
                          const crypto::Ed25519SigningKey& key) {
  // Sorting and dropping duplicates here gives the strictly ascending order that verify demands,
  // so a freshly signed event passes that check.
  std::sort(parents.begin(), parents.end());
  parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
  RoomEvent ev{room, std::move(parents), ts, key.public_key().bytes, std::move(sender_nick),
               std::move(kind), Sig64{}};
  // The zero placeholder signature does no harm because preimage does not include sig.
  ev.sig = key.sign(ev.preimage());
  return ev;
}

std::expected<EventId, RejectReason> RoomEvent::verify() const {
  if (parents.size() > room_event_max_parents) {
    return std::unexpected(RejectReason::TooManyParents);
  }
  // adjacent_find with >= finds the first pair that is not strictly rising.
  if (std::adjacent_find(parents.begin(), parents.end(),
                         [](const EventId& a, const EventId& b) { return a >= b; }) !=
      parents.end()) {
    // Equal neighbours also land here, so duplicate parents are rejected.
    return std::unexpected(RejectReason::ParentsNotAscending);
  }
  if (sender_nick.size() > room_event_max_nick) return std::unexpected(RejectReason::NickTooLong);
  if (auto* m = kind.get_if<room_event_kind::Message>();
      m && m->text.size() > room_event_max_text) {
    return std::unexpected(RejectReason::TextTooLong);
  }
  // Built once and reused for the size limit, the signature check and the returned id.
  const Bytes pre = preimage();
  if (pre.size() > room_event_max_preimage) return std::unexpected(RejectReason::EventTooLarge);
  auto ok = crypto::verify_strict(crypto::Ed25519Public{sender_sign_key}, pre, sig);
  if (!ok) {
    // Only bad_key maps to BadKey; every other verification failure is reported as BadSignature.
    return std::unexpected(ok.error() == crypto::VerifyError::bad_key ? RejectReason::BadKey
                                                                      : RejectReason::BadSignature);
  }
  return crypto::blake3(pre);
}

}  // namespace tosk_protocol
