// The receiving side of a tunnel file transfer: offers recorded, chunks
// written in order into the .part file, the digest checked at the end and
// the file moved onto a reserved free name, marked as come over a tunnel.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/tunnel/file_hash.h"
#include "tosk_daemon/tunnel/file_transfer.h"
#include "tosk_daemon/tunnel/p2p.h"
#include "tosk_platform/arrival.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/log.h"
#include "tosk_protocol/peer/safe_file_name.h"
#include "tosk_rt/blocking.h"

namespace tosk_daemon::tunnel {

namespace log = tosk_protocol::log;
namespace peer = tosk_protocol::peer;
using tosk_protocol::TransportKind;
using tosk_protocol::wire::WireEvent;
using tosk_protocol::wire::payloads::SystemNotice;
using tosk_protocol::wire::payloads::TransferDirection;

namespace {

std::error_code last_errno() { return {errno, std::generic_category()}; }

// Writes all of `data` at `offset` of an open descriptor.
std::error_code pwrite_all(int fd, std::uint64_t offset, tosk_protocol::ByteView data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + off, data.size() - off, static_cast<off_t>(offset + off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_errno();
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

void remove_pieces(const fs::path& part, const fs::path& meta) {
  std::error_code ec;
  fs::remove(part, ec);
  fs::remove(meta, ec);
}

// Best effort: a message to the key a message came from, over a live tunnel.
void answer(state::DaemonState& st, const PeerKey& key, const peer::PeerMessage& msg) {
  auto t = st.tunnels.get();
  if (!t) return;
  const auto bytes = tosk_protocol::encode(msg);
  (void)(*t)->transport->send_to_peer(key, bytes);
}

void publish_error(state::DaemonState& st, const TransferId& id, std::string reason) {
  st.publish_own(WireEvent(WireEvent::FileError{tosk_protocol::hex::encode(id), std::move(reason)}));
}

// The transfer cannot go on: its record and pieces go, the user hears why
// and the sender stops.
rt::Task<void> end_transfer(std::shared_ptr<state::DaemonState> st, TransferId id, PeerKey key,
                            TransferEntry::Receiving r, std::string reason) {
  if (!st->transfers.erase(id)) co_return;
  auto job = [part = r.part_path, meta = r.meta_path] { remove_pieces(part, meta); };
  auto removing = rt::run_blocking(std::move(job));
  co_await std::move(removing);
  publish_error(*st, id, std::move(reason));
  answer(*st, key, peer::PeerMessage(peer::msg::FileCancel{id}));
}

// Whether one more unanswered offer from `key` would pass a limit.
bool pending_offers_full(const state::DaemonState& st, const PeerKey& key) {
  std::size_t from_key = 0;
  std::size_t all = 0;
  st.transfers.for_each([&](const TransferId&, const TransferEntry& e) {
    const auto* p = std::get_if<TransferEntry::Pending>(&e.value);
    if (p == nullptr) return;
    ++all;
    if (p->peer_key == key) ++from_key;
  });
  return from_key >= max_pending_offers_per_peer || all >= max_pending_offers;
}

// Cuts the .part back to what was acknowledged: a failed write may have
// left a piece of the chunk, and a resume starts from the file's length.
void cut_part_to(const fs::path& part, std::uint64_t length) {
  new_file::Fd fd(::open(part.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return;
  (void)::ftruncate(fd.get(), static_cast<off_t>(length));
}

// A chunk is taken only within the offered file and at most one chunk
// long; the sum is checked for overflow.
bool chunk_in_bounds(std::uint64_t offset, std::size_t len, std::uint64_t size) {
  if (len > file_chunk_len) return false;
  if (offset > std::numeric_limits<std::uint64_t>::max() - len) return false;
  return offset + len <= size;
}

}  // namespace

std::error_code write_file_chunk(const fs::path& path, std::uint64_t offset, tosk_protocol::ByteView data) {
  new_file::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return last_errno();
  return pwrite_all(fd.get(), offset, data);
}

void persist_transfer_meta(const fs::path& meta_path, const state::transfers::TransferMeta& meta) {
  const auto bytes = tosk_protocol::encode(meta);
  if (bytes.size() > state::transfers::transfer_meta_limit) {
    log::warn("transfer record too large to keep; the transfer does not survive a restart",
              {{"path", meta_path.string()}, {"bytes", static_cast<std::uint64_t>(bytes.size())}});
    return;
  }
  new_file::Fd fd(::open(meta_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return;
  (void)pwrite_all(fd.get(), 0, bytes);
}

std::expected<new_file::Created, std::error_code> resolve_dest(const fs::path& wanted) {
  const fs::path dir = wanted.has_parent_path() ? wanted.parent_path() : fs::path(".");
  return new_file::create_free(dir, wanted.filename().string());
}

std::error_code move_file(const fs::path& from, new_file::Created& to) {
  if (::rename(from.c_str(), to.path.c_str()) == 0) return {};
  // Another file system: copy into the reserved file.
  new_file::Fd src(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::error_code ec;
  if (src.get() < 0) ec = last_errno();
  std::vector<std::uint8_t> piece(hash_piece_len);
  std::uint64_t at = 0;
  while (!ec) {
    const ssize_t n = ::read(src.get(), piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_errno();
      break;
    }
    if (n == 0) break;
    ec = pwrite_all(to.fd.get(), at, tosk_protocol::ByteView(piece.data(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
  if (!ec && ::fsync(to.fd.get()) != 0) ec = last_errno();
  std::error_code rm;
  if (ec) {
    fs::remove(to.path, rm);
    return ec;
  }
  fs::remove(from, rm);
  return {};
}

void handle_file_offer(state::DaemonState& st, const std::string& nick, const PeerKey& key,
                       const peer::msg::FileOffer& offer) {
  auto safe = peer::safe_file_name(offer.name);
  if (!safe) {
    st.remote_faults.warn("refusing a file offer whose name has no safe form", {{"fault", "wire"}, {"from", nick}});
    st.publish_relayed(WireEvent(WireEvent::System{SystemNotice{
                           "file_offer_refused", fmt::format("{} offered a file with an unusable name", nick)}}),
                       nick, TransportKind::p2p);
    return;
  }
  if (!st.transfers.contains(offer.transfer_id) && pending_offers_full(st, key)) {
    // Told, so that the sender's record does not wait for an answer.
    st.remote_faults.warn("file offer refused: too many unanswered offers", {{"fault", "flood"}, {"from", nick}});
    answer(st, key, peer::PeerMessage(peer::msg::FileReject{offer.transfer_id, std::string(too_many_offers_text)}));
    return;
  }
  TransferEntry fresh{TransferEntry::Pending{nick, *safe, offer.size, key, offer.hash}};
  if (!st.transfers.insert_if_absent(offer.transfer_id, fresh)) {
    // The same key may replace its own offer; no one takes over another
    // peer's id or an accepted transfer.
    bool replaced = false;
    (void)st.transfers.retain(offer.transfer_id, [&](TransferEntry& e) {
      const auto* p = std::get_if<TransferEntry::Pending>(&e.value);
      if (p != nullptr && p->peer_key == key) {
        e = fresh;
        replaced = true;
      }
      return true;
    });
    if (!replaced) {
      log::debug("file offer dropped: its id is in use", {{"nick", nick}});
      return;
    }
  }
  const std::string tid = tosk_protocol::hex::encode(offer.transfer_id);
  st.publish_relayed(WireEvent(WireEvent::FileOffer{tid, nick, *safe, offer.size}), nick, TransportKind::p2p);
  st.publish_relayed(
      WireEvent(WireEvent::System{SystemNotice{
          "file_offer",
          fmt::format("{} wants to send a file ({} bytes) — run: tosk recv accept {}", nick, offer.size, tid)}}),
      nick, TransportKind::p2p);
}

rt::Task<void> handle_file_chunk(std::shared_ptr<state::DaemonState> st, std::string nick, PeerKey key,
                                 peer::msg::FileChunk chunk) {
  const TransferId id = chunk.transfer_id;
  auto entry = st->transfers.get(id);
  const auto* found = entry ? std::get_if<TransferEntry::Receiving>(&entry->value) : nullptr;
  if (found == nullptr) co_return;
  if (!may_steer(*entry, nick, key)) {
    log::debug("file chunk ignored: not from the transfer's peer", {{"nick", nick}});
    co_return;
  }
  const TransferEntry::Receiving r = *found;
  if (!chunk_in_bounds(chunk.offset, chunk.data.size(), r.size_bytes)) {
    log::warn("file chunk outside the offered file", {{"fault", "wire"}, {"from", nick}});
    auto ending = end_transfer(st, id, key, r, std::string(outside_offer_text));
    co_await std::move(ending);
    co_return;
  }
  // A stale chunk of a replaced stream, or a repeat: never a gap.
  if (chunk.offset != r.done_bytes) {
    log::debug("file chunk dropped: not at the received count",
               {{"offset", chunk.offset}, {"done", r.done_bytes}});
    co_return;
  }
  const std::uint64_t received = chunk.offset + chunk.data.size();
  auto job = [part = r.part_path, offset = chunk.offset, data = std::move(chunk.data)] {
    auto ec = write_file_chunk(part, offset, data);
    if (ec) cut_part_to(part, offset);
    return ec;
  };
  auto writing = rt::run_blocking(std::move(job));
  const std::error_code ec = co_await std::move(writing);
  if (ec) {
    // What was written stays, record, .part and .meta, and the sender is not
    // told to cancel: a cancel would drop its record, and the accept that
    // resumes once there is room would find nothing to go on with. Without
    // acknowledgements its window runs dry and it waits; the chunks still in
    // flight are past the received count and are dropped.
    log::warn("file chunk: write error", {{"path", r.part_path.string()}, {"error", ec.message()}});
    const std::string tid = tosk_protocol::hex::encode(id);
    publish_error(*st, id,
                  fmt::format("cannot write {}: {}; the {} bytes received are kept: make room, then run "
                              "`tosk recv accept {}` to resume (or `tosk recv cancel {}`)",
                              r.part_path.string(), ec.message(), r.done_bytes, tid, tid));
    co_return;
  }
  bool still = false;
  (void)st->transfers.with(id, [&](TransferEntry* e) {
    auto* rr = e ? std::get_if<TransferEntry::Receiving>(&e->value) : nullptr;
    if (rr == nullptr || rr->peer_key != key || rr->done_bytes != chunk.offset) return false;
    rr->done_bytes = received;
    still = true;
    return true;
  });
  if (!still) co_return;
  state::transfers::TransferMeta meta{r.peer,  r.name, r.size_bytes, r.peer_key.to_hex(),
                                      received, r.dest.has_parent_path() ? r.dest.parent_path().string() : "",
                                      tosk_protocol::hex::encode(r.hash)};
  auto persist = [path = r.meta_path, meta = std::move(meta)] { persist_transfer_meta(path, meta); };
  auto persisting = rt::run_blocking(std::move(persist));
  co_await std::move(persisting);
  answer(*st, key, peer::PeerMessage(peer::msg::FileAck{id, received}));
  st->publish_own(WireEvent(WireEvent::FileProgress{tosk_protocol::hex::encode(id), TransferDirection::Receiving,
                                                    received, r.size_bytes}));
}

rt::Task<void> handle_file_done(std::shared_ptr<state::DaemonState> st, std::string nick, PeerKey key,
                                TransferId id) {
  std::optional<TransferEntry> taken;
  (void)st->transfers.retain(id, [&](TransferEntry& e) {
    if (!may_steer(e, nick, key)) return true;
    taken = std::move(e);
    return false;
  });
  if (!taken) co_return;
  const auto* found = std::get_if<TransferEntry::Receiving>(&taken->value);
  if (found == nullptr) co_return;
  const TransferEntry::Receiving r = *found;

  struct Outcome {
    std::optional<std::string> error;
    std::optional<fs::path> landed;
  };
  auto job = [r]() -> Outcome {
    auto digest = blake3_hash_file(r.part_path);
    if (!digest) {
      log::debug("file done: hash failed", {{"error", digest.error().message()}});
      return {fmt::format("read error: {}", digest.error().message()), std::nullopt};
    }
    if (*digest != r.hash) {
      remove_pieces(r.part_path, r.meta_path);
      return {std::string(mismatch_text), std::nullopt};
    }
    if (r.dest.has_parent_path()) (void)new_file::make_private_dirs(r.dest.parent_path());
    auto reserved = resolve_dest(r.dest);
    if (!reserved) return {fmt::format("rename error: {}", reserved.error().message()), std::nullopt};
    if (auto ec = move_file(r.part_path, *reserved)) return {fmt::format("rename error: {}", ec.message()), std::nullopt};
    // `tosk recv` says how it came; a folder without the means to keep
    // that still gets the file.
    (void)tosk_platform::arrival::mark(reserved->path, tosk_platform::arrival::Arrival::tunnel);
    std::error_code rm;
    fs::remove(r.meta_path, rm);
    return {std::nullopt, reserved->path};
  };
  auto finishing = rt::run_blocking(std::move(job));
  const Outcome out = co_await std::move(finishing);
  if (out.error) {
    publish_error(*st, id, *out.error);
    co_return;
  }
  st->publish_relayed(WireEvent(WireEvent::FileDone{tosk_protocol::hex::encode(id), r.name, out.landed->string()}),
                      r.peer, TransportKind::p2p);
}

rt::Task<void> cancel_transfer(std::shared_ptr<state::DaemonState> st, std::string nick, PeerKey key, TransferId id) {
  std::optional<TransferEntry> taken;
  bool foreign = false;
  (void)st->transfers.retain(id, [&](TransferEntry& e) {
    if (!may_steer(e, nick, key)) {
      foreign = true;
      return true;
    }
    taken = std::move(e);
    return false;
  });
  if (foreign) {
    log::debug("file cancel ignored: not from the transfer's peer", {{"nick", nick}});
    co_return;
  }
  if (taken) {
    if (const auto* r = std::get_if<TransferEntry::Receiving>(&taken->value)) {
      auto job = [part = r->part_path, meta = r->meta_path] { remove_pieces(part, meta); };
      auto removing = rt::run_blocking(std::move(job));
      co_await std::move(removing);
    } else if (auto* s = std::get_if<TransferEntry::Sending>(&taken->value)) {
      if (s->cancel && *s->cancel) (void)s->cancel->send(state::transfers::Cancel{});
    }
  }
  publish_error(*st, id, "transfer cancelled");
}

}  // namespace tosk_daemon::tunnel
