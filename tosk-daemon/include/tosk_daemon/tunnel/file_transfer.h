// Files over a tunnel: the receiving side (offer, chunks, done, cancel) and
// the sending side (accept, acknowledgements, rejection, the sender task).
// The handlers run in the tunnel event loop with the nick and key the
// message came from; only the transfer's own peer may steer a transfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "tosk_daemon/files/new_file.h"
#include "tosk_daemon/rt/asio.h"
#include "tosk_daemon/state/transfers.h"
#include "tosk_protocol/bytes.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/peer/message.h"

namespace tosk_daemon::state {
class DaemonState;
}

namespace tosk_daemon::tunnel {

namespace fs = std::filesystem;
using state::transfers::TransferEntry;
using state::transfers::TransferId;
using tosk_protocol::PeerKey;

inline constexpr std::size_t file_chunk_len = 49152;
inline constexpr std::uint64_t file_window = 8;
inline constexpr std::size_t file_ack_capacity = 16;

// Unanswered offers kept from one peer key and from everyone: each is a
// record and a line in every listing until the user answers it.
inline constexpr std::size_t max_pending_offers_per_peer = 8;
inline constexpr std::size_t max_pending_offers = 32;

inline constexpr std::string_view outside_offer_text = "peer sent data outside the offered file";
inline constexpr std::string_view too_many_offers_text = "too many unanswered file offers";
inline constexpr std::string_view mismatch_text = "hash mismatch — file corrupted in transit";

// Whether a message from `nick` over `key` may act on `entry`: an offer's
// or incoming transfer's own key; for a file we send, the accepting key
// once accepted, the receiver's nick before.
bool may_steer(const TransferEntry& entry, const std::string& nick, const PeerKey& key);

// One file-transfer message from a tunnel.
rt::Task<void> route_file_message(std::shared_ptr<state::DaemonState> st, std::string nick, PeerKey key,
                                  tosk_protocol::peer::PeerMessage msg);

// ---- receiving (file_receive.cpp) -----------------------------------------

void handle_file_offer(state::DaemonState& st, const std::string& nick, const PeerKey& key,
                       const tosk_protocol::peer::msg::FileOffer& offer);
rt::Task<void> handle_file_chunk(std::shared_ptr<state::DaemonState> st, std::string nick, PeerKey key,
                                 tosk_protocol::peer::msg::FileChunk chunk);
rt::Task<void> handle_file_done(std::shared_ptr<state::DaemonState> st, std::string nick, PeerKey key,
                                TransferId id);
rt::Task<void> cancel_transfer(std::shared_ptr<state::DaemonState> st, std::string nick, PeerKey key, TransferId id);

// Blocking helpers (run them on the blocking pool).
// Writes all of `data` at `offset`; the file is made 0600 and a link at
// `path` is not followed.
std::error_code write_file_chunk(const fs::path& path, std::uint64_t offset, tosk_protocol::ByteView data);
// Rewrites the record in place; failures are ignored (the reload counts the
// .part). A record over `transfer_meta_limit` is not written (logged): the
// reload would skip it.
void persist_transfer_meta(const fs::path& meta_path, const state::transfers::TransferMeta& meta);
// Reserves the wanted name, or the first free "name (n)", by exclusive
// creation.
std::expected<new_file::Created, std::error_code> resolve_dest(const fs::path& wanted);
// Moves `from` onto the reservation: a rename, else a copy into it (another
// file system). A failed copy removes the reservation.
std::error_code move_file(const fs::path& from, new_file::Created& to);

// ---- sending (file_send.cpp) -----------------------------------------------

rt::Task<void> handle_file_accept(std::shared_ptr<state::DaemonState> st, std::string nick, PeerKey key,
                                  TransferId id, std::uint64_t resume_from);
void handle_file_ack(state::DaemonState& st, const std::string& nick, const PeerKey& key, const TransferId& id,
                     std::uint64_t received);
void handle_file_reject(state::DaemonState& st, const std::string& nick, const PeerKey& key, const TransferId& id);

// ---- sends that lose their way (file_fallback.cpp) ---------------------------

// Why the files offered to a peer can no longer go over a tunnel.
enum class SendEnd : std::uint8_t {
  tunnel_closed = 0,  // the peer's tunnel ended (it stopped, or went silent)
  unreachable = 1,    // the attempt to reach it gave up
  stopping = 2,       // this daemon stops
};

// Ends every file this device offered to `nick`: each sender task stops and
// the record leaves the table. A file the peer never accepted goes sealed
// through the relay instead when it is within the relay's cap (in its own
// task, answered by a "file_relayed" notice), unless this daemon stops or
// the contact list is damaged; every other one, and one the relay did not
// take, is a failed send: listed
// by `file_list` and its FileError kept in the conversation with `nick`.
void end_sends_to(std::shared_ptr<state::DaemonState> st, const std::string& nick, SendEnd why);

}  // namespace tosk_daemon::tunnel
