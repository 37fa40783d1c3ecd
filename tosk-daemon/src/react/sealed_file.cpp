#include "tosk_daemon/react/sealed_file.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "tosk_daemon/files/new_file.h"
#include "tosk_daemon/react/open_refusal.h"
#include "tosk_daemon/react/sealed_dm.h"
#include "tosk_daemon/relay/relay_file.h"
#include "tosk_rt/blocking.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_platform/arrival.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::react {

namespace log = tosk_protocol::log;
namespace client = tosk_protocol::signaling::client;
using state::DaemonState;
using tosk_protocol::TransportKind;
using tosk_protocol::signaling::ClientMsg;
using tosk_protocol::wire::WireEvent;

namespace {

std::string relay_transfer_id(std::int64_t blob_id) { return fmt::format("relay-{}", blob_id); }

// Kept in the sender's conversation, where the user finds it later; the
// same blob offered again makes the same record, which the inbox keeps once.
void publish_file_error(DaemonState& st, const std::string& from, std::int64_t blob_id, std::string reason) {
  (void)st.publish_inbound(WireEvent(WireEvent::FileError{relay_transfer_id(blob_id), std::move(reason)}), from,
                           TransportKind::relay_sealed, std::nullopt);
}

rt::Task<std::optional<tosk_protocol::signaling::OpId>> ack_blob(std::shared_ptr<DaemonState> st,
                                                                 std::int64_t blob_id) {
  ClientMsg ack(client::FileBlobAck{blob_id});
  co_return co_await st->enqueue(std::move(ack));
}

// The folder (0700 where this creates it), then the file under the first
// free name, marked as come over the relay. The error's text on failure.
std::expected<std::filesystem::path, std::string> write_received(std::optional<std::filesystem::path> dir,
                                                                 const std::string& name,
                                                                 const tosk_protocol::Bytes& bytes) {
  if (!dir) return std::unexpected(std::string(relay_file::no_download_dir_text));
  if (auto ec = new_file::make_private_dirs(*dir)) return std::unexpected(ec.message());
  auto written = new_file::write_free(*dir, name, bytes);
  if (!written) return std::unexpected(written.error().message());
  // `tosk recv` says how it came; a folder without the means to keep that
  // still gets the file.
  (void)tosk_platform::arrival::mark(*written, tosk_platform::arrival::Arrival::relay);
  return std::move(*written);
}

}  // namespace

void hold_undecryptable_blob(DaemonState& st, const std::string& from, std::int64_t blob_id) {
  st.remote_faults.error(
      "HELD, NOT DELETED: a sealed file could not be decrypted — sealed to a prekey this daemon no longer holds, or "
      "altered on the way. Not acking, so the relay keeps it; the user is told in the sender's conversation.",
      {{"from", from}, {"blob_id", blob_id}});
  publish_file_error(
      st, from, blob_id,
      fmt::format("a file from {} is held undecryptable — it was sealed to a key this device no longer has", from));
}

rt::Task<void> recv_sealed_file(std::shared_ptr<DaemonState> st, effect::fx::RecvSealedFile e) {
  const std::string from = std::move(e.from);
  const std::int64_t blob_id = e.blob_id;
  // As with direct messages, replays are caught before opening: a replayed
  // forward-secret blob would otherwise fail for want of its spent one-time
  // key and be held forever. The pair is noted only once the file is
  // written, so a replay's original is on disk already.
  if (st->sealed_nonce_seen(e.sealed.sender_key.bytes, e.sealed.nonce)) {
    st->remote_faults.warn("dropping a replayed sealed file", {{"from", from}});
    relay_seal::retire_one_time_of_kept(tosk_protocol::crypto::X25519Secret::from_bytes(st->our_peer_secret()),
                                        *st->prekeys, e.sealed);
    (void)co_await ack_blob(st, blob_id);
    co_return;
  }
  std::optional<tosk_protocol::PeerKey> refused_key;
  std::optional<relay_seal::Refusal> refusal;
  const auto own = tosk_protocol::crypto::X25519Secret::from_bytes(st->our_peer_secret());
  const relay_seal::Recipient me{st->nick().value_or(""), st->our_peer_key()};
  auto file = relay_file::open_file(own, *st->prekeys, me, from, e.sealed, &refused_key, &refusal);
  if (!file && file.error() == relay_file::FileRecvError::Undecryptable) {
    if (refusal) log_refusal(st->remote_faults, *refusal, from);
    hold_undecryptable_blob(*st, from, blob_id);
    co_return;
  }
  if (!file) {
    const std::string_view why = relay_file::to_text(file.error());
    st->remote_faults.warn("sealed file rejected", {{"from", from}, {"e", why}});
    publish_file_error(*st, from, blob_id, fmt::format("a file from {} could not be verified ({})", from, why));
    const auto ack = co_await ack_blob(st, blob_id);
    if (refused_key) retire_after_ack(st, ack, *refused_key);
    co_return;
  }
  // A key that cannot speak for the nick takes no room in the replay
  // history: its blob goes, and the same blob again is refused again.
  if (!st->accepts_line_from(from, e.sealed.sender_key)) {
    const auto ack = co_await ack_blob(st, blob_id);
    if (file->one_time_taken) retire_after_ack(st, ack, *file->one_time_taken);
    co_return;
  }
  auto dir = relay_file::default_dest_dir(st->env);
  // The job and its task are named: g++ 12 mishandles temporaries inside a
  // co_await operand.
  auto job = [dir = std::move(dir), name = file->name, bytes = std::move(file->bytes)] {
    return write_received(dir, name, bytes);
  };
  auto op = rt::run_blocking(std::move(job));
  auto written = co_await std::move(op);
  if (!written) {
    st->remote_faults.warn("could not write a received file", {{"from", from}, {"error", written.error()}});
    publish_file_error(*st, from, blob_id, fmt::format("could not write {}: {}", file->name, written.error()));
    // The relay offers it again: its one-time key must open it then.
    if (file->one_time_taken) st->prekeys->give_back_one_time(*file->one_time_taken);
    co_return;
  }
  (void)st->note_sealed_nonce(e.sealed.sender_key.bytes, e.sealed.nonce);
  // Written and known to the replay guard, which answers the blob unopened
  // from now on: its key has nothing left to open, whatever the relay says.
  if (file->one_time_taken) st->prekeys->retire_one_time(*file->one_time_taken);
  st->publish_relayed(WireEvent(WireEvent::FileDone{relay_transfer_id(blob_id), file->name, written->string()}),
                      from, TransportKind::relay_sealed);
  (void)co_await ack_blob(st, blob_id);
}

}  // namespace tosk_daemon::react
