// The sending side of a tunnel file transfer: each accept starts a sender
// task from the receiver's offset; acknowledgements give it credit, and a
// replaced or removed record stops it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/tunnel/file_transfer.h"
#include "tosk_daemon/tunnel/p2p.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/log.h"
#include "tosk_rt/blocking.h"

namespace tosk_daemon::tunnel {

namespace log = tosk_protocol::log;
namespace peer = tosk_protocol::peer;
using state::transfers::AckChannel;
using state::transfers::Cancel;
using tosk_protocol::TransportKind;
using tosk_protocol::wire::WireEvent;
using tosk_protocol::wire::payloads::TransferDirection;
using CancelRx = rt::Oneshot<Cancel>::Receiver;

// A pending or receiving record answers only to the key it came from. A sending record answers to
// the key whose accept it took or, before any accept, to any key under its nick. Anything that is
// neither Pending nor Receiving is read with std::get as Sending, which throws if it is not.
bool may_steer(const TransferEntry& entry, const std::string& nick, const PeerKey& key) {
  if (const auto* p = std::get_if<TransferEntry::Pending>(&entry.value)) return p->peer_key == key;
  if (const auto* r = std::get_if<TransferEntry::Receiving>(&entry.value)) return r->peer_key == key;
  const auto& s = std::get<TransferEntry::Sending>(entry.value);
  return s.accepted_by ? *s.accepted_by == key : s.peer == nick;
}

namespace {

// The task's own view of its record: the record is still the one this task
// was started for (a new accept replaces the ack channel).
struct Stream {
  std::shared_ptr<state::DaemonState> st;
  std::string nick;
  PeerKey key;
  TransferId id;
  // The ack channel made by the accept that started this task; comparing it with the record's
  // channel is how the task tells its own record from one a later accept put in its place.
  std::shared_ptr<AckChannel> acks;

  // False for a null record, a record of another kind, and a Sending record a newer accept has
  // given a new channel.
  bool ours(const TransferEntry* e) const {
    const auto* s = e ? std::get_if<TransferEntry::Sending>(&e->value) : nullptr;
    return s != nullptr && s->acks == acks;
  }
  // The record is removed only while it is still ours, so an ending task never drops the record of
  // the accept that replaced it.
  void forget() const {
    (void)st->transfers.retain(id, [&](TransferEntry& e) { return !ours(&e); });
  }
  // With no tunnel state this reports NotSent without trying; otherwise try_send_strict decides.
  rt::Task<TunnelSend> send(peer::PeerMessage msg) const {
    auto t = st->tunnels.get();
    if (!t) co_return TunnelSend::NotSent;
    auto sending = (*t)->try_send_strict(st, key, nick, tosk_protocol::encode(msg));
    co_return co_await std::move(sending);
  }
  // The stream cannot go on: the user hears why, the receiver drops its
  // pieces.
  rt::Task<void> fail(std::string reason) const {
    // The record goes before the cancel is awaited, so acknowledgements arriving meanwhile find no
    // channel; whether the cancel was sent is not checked.
    forget();
    st->publish_own(WireEvent(WireEvent::FileError{tosk_protocol::hex::encode(id), std::move(reason)}));
    auto cancelling = send(peer::PeerMessage(peer::msg::FileCancel{id}));
    (void)co_await std::move(cancelling);
  }
};

struct Read {
  ssize_t n = 0;
  std::error_code ec;
};

// Takes every waiting acknowledgement; false once the channel is closed and
// empty.
bool drain_acks(AckChannel& acks, std::uint64_t& in_flight) {
  // Each acknowledgement returns one chunk's credit, whatever byte count it carries, and in_flight
  // never drops below zero. Example: in_flight 4 and three waiting acks leave 1.
  for (;;) {
    bool got = false;
    (void)acks.try_receive([&got](boost::system::error_code, std::uint64_t) { got = true; });
    // Nothing waiting: a channel still open means go on, and a closed one, as after a newer
    // accept, means stop.
    if (!got) return acks.is_open();
    if (in_flight > 0) --in_flight;
  }
}

// Cancel first, then progress: false when the stream must stop.
rt::Task<bool> wait_for_credit(CancelRx& cancel, AckChannel& acks, std::uint64_t& in_flight) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Any poll result other than empty stops the stream before credit is counted.
  if (cancel.poll() != CancelRx::Poll::empty) co_return false;
  if (!drain_acks(acks, in_flight)) co_return false;
  // file_window caps chunks sent and not yet acknowledged; below it the next chunk goes without
  // waiting.
  if (in_flight < file_window) co_return true;
  auto cancelled = cancel.recv();
  auto acked = acks.async_receive(rt::use_tuple);
  // At the cap, wait for whichever comes first: a cancel, or one acknowledgement, which frees
  // exactly one slot.
  auto either = std::move(cancelled) || std::move(acked);
  auto first = co_await std::move(either);
  if (first.index() == 0) co_return false;
  const auto& [ec, value] = std::get<1>(first);
  (void)value;
  // An error from the channel, such as its closing, ends the stream.
  if (ec) co_return false;
  if (in_flight > 0) --in_flight;
  co_return true;
}

// Streams the file from start, one chunk per credit, until a read returns zero bytes, then sends
// FileDone and drops its record. Offset is never compared with size: the file's length on disk
// decides where the stream ends.
rt::Task<void> run_sender(Stream s, fs::path path, std::uint64_t start, std::uint64_t size, CancelRx cancel) {
  auto opening = rt::run_blocking([path]() -> std::expected<std::shared_ptr<new_file::Fd>, std::error_code> {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    return std::make_shared<new_file::Fd>(fd);
  });
  auto opened = co_await std::move(opening);
  if (!opened) {
    const std::error_code ec = opened.error();
    log::debug("file transfer: open failed", {{"path", path.string()}, {"error", ec.message()}});
    auto failing = s.fail(fmt::format("cannot open {}: {}", path.string(), ec.message()));
    co_await std::move(failing);
    co_return;
  }
  auto fd = std::move(*opened);
  // One buffer for the whole stream.
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(file_chunk_len, 0);
  std::uint64_t offset = start;
  std::uint64_t in_flight = 0;
  for (;;) {
    auto waiting = wait_for_credit(cancel, *s.acks, in_flight);
    const bool go_on = co_await std::move(waiting);
    if (!go_on) co_return;
    if (cancel.poll() != CancelRx::Poll::empty) co_return;
    // The descriptor and buffer are held by shared_ptr in the capture, so the blocking read keeps
    // them alive however this coroutine ends meanwhile.
    auto reading = rt::run_blocking([fd, buffer, offset]() -> Read {
      for (;;) {
        const ssize_t n = ::pread(fd->get(), buffer->data(), buffer->size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {n, std::error_code(errno, std::generic_category())};
        return {n, {}};
      }
    });
    const Read got = co_await std::move(reading);
    if (got.ec) {
      log::debug("file transfer: read error", {{"error", got.ec.message()}});
      auto failing = s.fail(fmt::format("read error: {}", got.ec.message()));
      co_await std::move(failing);
      co_return;
    }
    // FileDone goes whether or not earlier chunks were acknowledged, and its send result is not
    // checked.
    if (got.n == 0) {
      auto finishing = s.send(peer::PeerMessage(peer::msg::FileDone{s.id}));
      (void)co_await std::move(finishing);
      s.forget();
      co_return;
    }
    const auto n = static_cast<std::size_t>(got.n);
    // Only the n bytes read are copied into the chunk, so the shared buffer is free for the next
    // read.
    peer::msg::FileChunk chunk{s.id, offset, tosk_protocol::Bytes(buffer->begin(), buffer->begin() + n)};
    auto sending = s.send(peer::PeerMessage(std::move(chunk)));
    const TunnelSend sent = co_await std::move(sending);
    // A chunk the tunnel refused would leave a gap the receiver never
    // fills: the stream ends instead of stalling.
    if (sent == TunnelSend::NotSent) {
      log::debug("file transfer: chunk not taken by the tunnel", {{"nick", s.nick}});
      auto failing = s.fail(fmt::format("direct tunnel to {} did not take the data", s.nick));
      co_await std::move(failing);
      co_return;
    }
    // A short read just moves the next read to the new offset; in_flight counts this chunk until
    // an acknowledgement returns its credit.
    offset += n;
    ++in_flight;
    // done_bytes counts bytes handed to the tunnel, not acknowledged ones. A record no longer ours
    // is left alone and gets no progress; the next wait for credit, on a closed channel or a
    // cancel, is what stops this task.
    bool still = false;
    (void)s.st->transfers.with(s.id, [&](TransferEntry* e) {
      if (!s.ours(e)) return false;
      std::get<TransferEntry::Sending>(e->value).done_bytes = offset;
      still = true;
      return true;
    });
    if (still) {
      s.st->publish_own(WireEvent(WireEvent::FileProgress{tosk_protocol::hex::encode(s.id),
                                                          TransferDirection::Sending, offset, size}));
    }
  }
}

}  // namespace

// Inside transfers.with the Sending record is swapped for one built from its peer, path and size,
// the new cancel sender and ack channel, resume_from and this key, then a new sender task starts
// at resume_from.
rt::Task<void> handle_file_accept(std::shared_ptr<state::DaemonState> st, std::string nick, PeerKey key,
                                  TransferId id, std::uint64_t resume_from) {
  auto [cancel_tx, cancel_rx] = rt::Oneshot<Cancel>::make(st->executor);
  auto acks = std::make_shared<AckChannel>(st->executor, file_ack_capacity);
  std::optional<TransferEntry> old;
  bool unknown = false;
  fs::path path;
  std::uint64_t size = 0;
  (void)st->transfers.with(id, [&](TransferEntry* e) {
    // unknown is true only when no record has the id; a record of another kind, or one this peer
    // may not steer, is left as it is and gets no answer.
    unknown = e == nullptr;
    auto* s = e ? std::get_if<TransferEntry::Sending>(&e->value) : nullptr;
    if (s == nullptr || !may_steer(*e, nick, key)) return false;
    path = s->path;
    size = s->size_bytes;
    TransferEntry::Sending fresh{std::make_shared<rt::Oneshot<Cancel>::Sender>(std::move(cancel_tx)),
                                 s->peer, s->path, acks, s->size_bytes, resume_from, key};
    old = std::move(*e);
    *e = TransferEntry{std::move(fresh)};
    return true;
  });
  if (!old) {
    log::debug("file_accept: no matching Sending entry", {{"transfer_id", tosk_protocol::hex::encode(id)}});
    // A resume of a transfer this side no longer has (it ended here, or the
    // daemon restarted): the receiver's record would wait for good.
    if (unknown) {
      Stream told{st, std::move(nick), key, id, {}};
      auto cancelling = told.send(peer::PeerMessage(peer::msg::FileCancel{id}));
      (void)co_await std::move(cancelling);
    }
    co_return;
  }
  // The earlier task, if any, stops at its next pass.
  auto& before = std::get<TransferEntry::Sending>(old->value);
  // The replaced record's cancel sender is not fired; closing its channel is what reaches the
  // earlier task.
  if (before.acks) before.acks->close();
  old.reset();
  Stream stream{st, std::move(nick), key, id, std::move(acks)};
  // Spawned detached on a strand of its own, so this handler returns without waiting for the
  // stream.
  boost::asio::co_spawn(boost::asio::make_strand(st->executor), run_sender(std::move(stream), std::move(path), resume_from, size,
                                                 std::move(cancel_rx)),
                        boost::asio::detached);
}

// Only the channel of a Sending record this peer may steer gets the value; the byte count is
// passed on but the sender counts chunks, not bytes.
void handle_file_ack(state::DaemonState& st, const std::string& nick, const PeerKey& key, const TransferId& id,
                     std::uint64_t received) {
  std::shared_ptr<AckChannel> acks;
  (void)st.transfers.with(id, [&](TransferEntry* e) {
    const auto* s = e ? std::get_if<TransferEntry::Sending>(&e->value) : nullptr;
    if (s != nullptr && may_steer(*e, nick, key)) acks = s->acks;
    return true;
  });
  // A full or closed channel loses the value.
  if (acks) (void)acks->try_send(boost::system::error_code{}, received);
}

// Only a Sending record this peer may steer is removed; a record of another kind, or another
// peer's, is kept and the reject is ignored.
void handle_file_reject(state::DaemonState& st, const std::string& nick, const PeerKey& key, const TransferId& id) {
  bool foreign = false;
  (void)st.transfers.retain(id, [&](TransferEntry& e) {
    if (std::holds_alternative<TransferEntry::Sending>(e.value) && may_steer(e, nick, key)) return false;
    foreign = true;
    return true;
  });
  if (foreign) {
    log::debug("file reject ignored: not from the transfer's receiver", {{"nick", nick}});
    return;
  }
  st.publish_relayed(WireEvent(WireEvent::FileError{tosk_protocol::hex::encode(id),
                                                    fmt::format("{} rejected the file transfer", nick)}),
                     nick, TransportKind::p2p);
}

// Dispatches one peer message by file kind. Offers, acks and rejects are handled in place; chunk,
// done, cancel and accept handlers are awaited, so each finishes before this returns, though an
// accept leaves its sender running. Any other kind is ignored.
rt::Task<void> route_file_message(std::shared_ptr<state::DaemonState> st, std::string nick, PeerKey key,
                                  peer::PeerMessage msg) {
  if (const auto* m = msg.get_if<peer::msg::FileOffer>()) {
    handle_file_offer(*st, nick, key, *m);
  } else if (auto* c = msg.get_if<peer::msg::FileChunk>()) {
    auto handling = handle_file_chunk(st, std::move(nick), key, std::move(*c));
    co_await std::move(handling);
  } else if (const auto* d = msg.get_if<peer::msg::FileDone>()) {
    auto handling = handle_file_done(st, std::move(nick), key, d->transfer_id);
    co_await std::move(handling);
  } else if (const auto* x = msg.get_if<peer::msg::FileCancel>()) {
    auto handling = cancel_transfer(st, std::move(nick), key, x->transfer_id);
    co_await std::move(handling);
  } else if (const auto* a = msg.get_if<peer::msg::FileAccept>()) {
    auto handling = handle_file_accept(st, std::move(nick), key, a->transfer_id, a->resume_from);
    co_await std::move(handling);
  } else if (const auto* k = msg.get_if<peer::msg::FileAck>()) {
    handle_file_ack(*st, nick, key, k->transfer_id, k->received_bytes);
  } else if (const auto* j = msg.get_if<peer::msg::FileReject>()) {
    handle_file_reject(*st, nick, key, j->transfer_id);
  }
}

}  // namespace tosk_daemon::tunnel
