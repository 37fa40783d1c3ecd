// Small files carried whole by the relay, sealed per device on the file
// channel: opening and checking what arrives, and building and sealing what
// goes out. Larger files go only over a tunnel; the same cap is checked
// before anything is read.
//
// `open_file` and `body_for` are plain functions (thread-safe; `body_for`
// blocks on the disk, so it runs on the blocking pool). `send_sealed` is
// async and holds no lock across its waits.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tosk_config/env.h"
#include "tosk_daemon/cmd/cmd_err.h"
#include "tosk_daemon/relay/relay_seal.h"
#include "tosk_daemon/rt/asio.h"
#include "tosk_protocol/response.h"
#include "tosk_protocol/sealed.h"

namespace tosk_daemon::relay_file {

namespace fs = std::filesystem;
using tosk_protocol::sealed_file_max;

struct ReceivedFile {
  std::string name;  // reduced to a safe file name
  tosk_protocol::Bytes bytes;
  // The one-time prekey the open used: retire it once the blob is gone from
  // the relay, give it back while the relay still holds it.
  std::optional<tosk_protocol::PeerKey> one_time_taken;
};

// Why a blob was refused, in the order the checks run.
enum class FileRecvError : std::uint8_t {
  Undecryptable = 0,  // did not open, or its envelope failed a check
  Malformed = 1,      // not a SealedFileBody
  SizeMismatch = 2,
  HashMismatch = 3,
  TooLarge = 4,  // more than sealed_file_max content bytes
  UnsafeName = 5,
};
std::string_view to_text(FileRecvError e);

// Opens a file envelope the relay says `from` sent, on the file channel
// only. Writes nothing and logs only what the opener logs. A one-time key
// taken for a body that is then refused is handed out in `refused_key`
// (given back to the vault when that is null).
std::expected<ReceivedFile, FileRecvError> open_file(state::DaemonState& st, std::string_view from,
                                                     const tosk_protocol::SealedDm& envelope,
                                                     std::optional<tosk_protocol::PeerKey>* refused_key = nullptr);

// "file_too_large" for `n` bytes.
cmd::CmdErr too_large(std::uint64_t n);

// Where received relay files go: $HOME/Downloads/tosk. None without a HOME:
// the daemon's working folder is nobody's download folder.
std::optional<fs::path> default_dest_dir(const tosk_config::Env& env);
inline constexpr std::string_view no_download_dir_text = "no download folder (HOME is not set)";

// The sealed body of the file at `path` (absolute): the size is checked
// from its metadata before any read, and the read stops one byte past the
// cap. Errors: "file_not_found", "not_a_file", "read_error",
// "file_too_large". Blocking.
std::expected<tosk_protocol::SealedFileBody, cmd::CmdErr> body_for(const fs::path& path);

// Seals `body` for every device of `nick` and queues one
// `relay_file_to_device` per envelope. The seal's error when nothing could
// be sealed (nothing queued then).
rt::Task<std::expected<tosk_protocol::resp::FileSealedToRelay, relay_seal::SealError>> send_sealed(
    std::shared_ptr<state::DaemonState> st, std::string nick, tosk_protocol::SealedFileBody body);

}  // namespace tosk_daemon::relay_file
