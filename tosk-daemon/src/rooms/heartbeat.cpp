/*
 * Runs the periodic room upkeep. Each tick awaits `state::forget_unanswered_ops` and stamps our
 * own peer key as seen now. It then goes through the room meshes one after another, sending each
 * other roster member a heartbeat and then our current DAG heads. `run` repeats a tick and a sleep
 * of `period`, and stops only when a sleep reports false.
 */
#include "tosk_daemon/rooms/heartbeat.h"

#include "tosk_daemon/rooms/rooms_sync.h"
#include "tosk_daemon/rt/timeout.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/state/relay_ops.h"
#include "tosk_daemon/transport/deliver.h"
#include "tosk_mesh/room/host.h"
#include "tosk_mesh/room/room_store.h"

namespace tosk_daemon::heartbeat {

namespace {

namespace msg = tosk_protocol::peer::msg;
using tosk_protocol::peer::PeerMessage;

rt::Task<void> send_heartbeats(std::shared_ptr<state::DaemonState> st, tosk_protocol::RendezvousHash room) {
  const auto roster = co_await rooms_sync::roster_of(st, room);
  const std::string me = st->nick_or_anon();
  // One timestamped frame is built per room and reused for every member, so all members get the
  // same now_ms.
  const PeerMessage beat(msg::Heartbeat{room, tosk_mesh::host::now_ms()});
  // Arguments to awaited calls are built as locals first: g++ 12 mishandles
  // temporaries inside a co_await expression.
  for (const auto& member : roster) {
    const std::string nick = member.nick.str();
    // Heartbeats skip empty nicks and ourselves, while heads skip only our own nick.
    if (nick.empty() || nick == me) continue;
    // Presence only: a member without a tunnel hears of us when one comes up.
    (void)co_await transport::deliver_to_with(st, nick, beat, true, true);
  }
}

rt::Task<void> send_heads(std::shared_ptr<state::DaemonState> st, tosk_protocol::RendezvousHash room) {
  auto store = st->room_store(room);
  if (!store) co_return;
  std::vector<tosk_protocol::EventId> heads;
  {
    auto held = co_await store->mu.lock();
    // Heads are copied out and the store lock is dropped before any network await, so delivery
    // never holds the store.
    heads = store->value.dag().heads();
  }
  const auto roster = co_await rooms_sync::roster_of(st, room);
  const std::string me = st->nick_or_anon();
  for (const auto& member : roster) {
    std::string nick = member.nick.str();
    if (nick == me) continue;
    // The frame is rebuilt for each member because each delivery call takes it by move.
    PeerMessage frame(msg::RoomHeads{room, heads});
    co_await rooms_sync::deliver_control_or_relay(st, std::move(nick), std::move(frame));
  }
}

}  // namespace

rt::Task<void> tick(std::shared_ptr<state::DaemonState> st) {
  auto forgetting = state::forget_unanswered_ops(*st);
  co_await std::move(forgetting);
  st->last_seen.insert(st->our_peer_key(), static_cast<std::uint64_t>(tosk_mesh::host::now_ms()));
  const auto rooms = st->rooms.mesh_keys();
  for (const auto& room : rooms) {
    auto beats = send_heartbeats(st, room);
    co_await std::move(beats);
    auto heads = send_heads(st, room);
    co_await std::move(heads);
  }
}

rt::Task<void> run(std::shared_ptr<state::DaemonState> st) {
  for (;;) {
    // Awaited tasks are named first: g++ 12 mishandles temporaries of a
    // co_await expression.
    auto pass = tick(st);
    co_await std::move(pass);
    auto pause = rt::sleep_for(period);
    const bool slept = co_await std::move(pause);
    // The loop stops only here, between ticks, never in the middle of one.
    if (!slept) co_return;
  }
}

}  // namespace tosk_daemon::heartbeat
