// Synchronisation of private rooms between members: opening a room's store,
// posting local events (signed over the heads, stored, shown, sent to every
// other member), taking in what peers send, archiving a room that ended, and
// the heads / want / events exchange. A room frame goes over a live tunnel,
// else sealed for each of the member's devices as a relay cast.
//
// Thread-safe: several operations may run at once for one room. A store's
// async mutex is held for one graph step, a roster's only for a copy; none is
// held across a send, a relay enqueue or a publication.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tosk_daemon/rt/asio.h"
#include "tosk_mesh/room/room_dag.h"
#include "tosk_protocol/event.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/peer/message.h"
#include "tosk_protocol/provenance.h"
#include "tosk_protocol/room_event.h"
#include "tosk_protocol/roster.h"

namespace tosk_mesh::log {
class RoomStore;
}

namespace tosk_daemon::state {
class DaemonState;
class RepeatedFaults;
}

namespace tosk_daemon::rooms_sync {

using tosk_protocol::EventId;
using tosk_protocol::PeerRecord;
using tosk_protocol::RendezvousHash;
using tosk_protocol::RoomEvent;
using tosk_protocol::TransportKind;
using StatePtr = std::shared_ptr<state::DaemonState>;

// Encoded bytes per batch of events; a larger event travels alone.
inline constexpr std::size_t batch_limit = 40960;

// An event the graph accepted, with what showing it needs, read while the
// store was locked: the nick its signing key is bound to, and whether that
// binding is the key's alone.
struct Accepted {
  RoomEvent event;
  std::string author;
  std::optional<tosk_mesh::dag::MemberBinding> binding;
  bool shared_binding = false;  // another signing key claims the same nick and peer key
};

// What inserting one peer's event gave: accepted events, and the missing
// parent ids when it has to wait.
struct InsertOne {
  std::vector<Accepted> accepted;
  std::optional<std::vector<EventId>> missing;
};

// ---- graph steps (the caller holds the store's lock) ------------------------

std::vector<Accepted> insert_and_collect(tosk_mesh::log::RoomStore& store, RoomEvent event,
                                         std::span<const PeerRecord> roster, tosk_protocol::TimestampMs now);
// A refused event is logged within the limit of `faults`: a member can send
// them without end.
InsertOne insert_one(tosk_mesh::log::RoomStore& store, RoomEvent event, std::span<const PeerRecord> roster,
                     tosk_protocol::TimestampMs now, const std::string& from, state::RepeatedFaults& faults);

// ---- posting and taking in --------------------------------------------------

// Creates the room's store (a creator also posts Created); a failure is logged.
rt::Task<void> open_room(StatePtr st, RendezvousHash room, bool create);
// Signs `kind` over the heads, stores and shows it, and sends it to every
// other roster member; the number of members reached. 0 without a store.
rt::Task<std::size_t> append_and_fanout(StatePtr st, RendezvousHash room, tosk_protocol::RoomEventKind kind);
// The key that signed the room's Created event: its creator, the only member
// whose Destroyed ends the room. None without a store or a Created event.
rt::Task<std::optional<tosk_protocol::ByteArray<32>>> creator_sign_key(StatePtr st, RendezvousHash room);
// After a peer's events were inserted: shows them; a Destroyed event signed
// by the room's creator archives the room (another member's is only shown);
// a device that joined posts its Joined after its first events.
rt::Task<void> finish_inserts(StatePtr st, RendezvousHash room, std::vector<Accepted> events, bool join_pending,
                              TransportKind transport);
// Records and broadcasts each event; the entry's last message time follows.
rt::Task<void> publish_all(StatePtr st, RendezvousHash room, std::vector<Accepted> events,
                           TransportKind transport);
// Archives the store once no other task holds it (waits up to 5 s), then
// tears the room down.
rt::Task<void> archive_and_teardown(StatePtr st, RendezvousHash room);

// ---- the exchange -----------------------------------------------------------

// The room's roster, copied; empty when the room has none.
rt::Task<std::vector<PeerRecord>> roster_of(StatePtr st, RendezvousHash room);
// Seals `msg` for each cached device key of `nick` and queues one relay cast
// each; true when at least one was queued.
rt::Task<bool> relay_cast_peer_msg(StatePtr st, std::string nick, tosk_protocol::peer::PeerMessage msg);
// A live (or coming) tunnel, else the relay casts.
rt::Task<void> deliver_control_or_relay(StatePtr st, std::string nick, tosk_protocol::peer::PeerMessage msg);
// The heads of every room whose roster lists `nick` and that has a store.
rt::Task<void> send_heads_to_peer(StatePtr st, std::string nick);
rt::Task<void> send_want_with_have(StatePtr st, std::vector<EventId> want, std::vector<EventId> have,
                                   std::string nick, RendezvousHash room);
rt::Task<void> send_events(StatePtr st, std::vector<RoomEvent> events, std::string nick, RendezvousHash room);

using EventSize = std::function<std::size_t(const RoomEvent&)>;
// The event's encoded length; 0 when it does not encode.
std::size_t encoded_size(const RoomEvent& event);
// Consecutive batches of at most `batch_limit` bytes by `size`, in order.
std::vector<std::vector<RoomEvent>> batch_events(std::vector<RoomEvent> events,
                                                 const EventSize& size = encoded_size);

// ---- showing ----------------------------------------------------------------

// The client event of a room event; `author` is the nick shown.
tosk_protocol::wire::WireEvent event_to_wire(const RoomEvent& event, std::string_view author,
                                             const std::string& room_id, const std::string& label);
std::string transcript_line(const RoomEvent& event, std::string_view author);
// The client events of the events of `dag` in the given order. An event of
// a device that cannot speak for the nick it is bound to (`speaks_for`) is
// shown under the nick and the device's fingerprint, as when it came in.
std::vector<tosk_protocol::wire::WireEvent> transcript_events(const state::DaemonState& st,
                                                              const tosk_mesh::dag::RoomDag& dag,
                                                              std::span<const RoomEvent* const> events,
                                                              const std::string& room_id,
                                                              const std::string& label);

struct Transcript {
  std::string root_hash;  // 64 hex digits; empty when there is nothing
  std::vector<std::string> lines;
};
// The transcript of a graph in its linear order.
Transcript transcript_of(const tosk_mesh::dag::RoomDag& dag);
// The newest archive of the room; empty when none or unreadable (logged).
Transcript transcript_archived(const state::DaemonState& st, const RendezvousHash& room);

}  // namespace tosk_daemon::rooms_sync
