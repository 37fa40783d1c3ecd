// Small files carried whole by the relay, sealed per device on the file
// channel: opening and checking what arrives, and building the body of what
// goes out (sealing it and leaving it at the relay is
// state/relay_file_send.h). Larger files go only over a tunnel; the same
// cap is checked before anything is read.
//
// Plain functions, thread-safe; `body_for` blocks on the disk, so it runs
// on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tosk_config/env.h"
#include "tosk_daemon/cmd/cmd_err.h"
#include "tosk_daemon/relay/relay_seal.h"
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

// Opens a file envelope the relay says `from` sent to `me`, on the file
// channel only, with this device's static secret `own` and the one-time
// keys of `vault`. Writes nothing and logs nothing. A one-time key taken
// for a body that is then refused is handed out in `refused_key` (given
// back to the vault when that is null); why an envelope did not open
// (Undecryptable) is handed out in `refusal` when given.
std::expected<ReceivedFile, FileRecvError> open_file(const tosk_protocol::crypto::X25519Secret& own,
                                                     prekeys::PrekeyVault& vault, const relay_seal::Recipient& me,
                                                     std::string_view from, const tosk_protocol::SealedDm& envelope,
                                                     std::optional<tosk_protocol::PeerKey>* refused_key = nullptr,
                                                     std::optional<relay_seal::Refusal>* refusal = nullptr);

// "file_too_large" for `n` bytes.
cmd::CmdErr too_large(std::uint64_t n);

// Where received relay files go: $HOME/Downloads/tosk. None without a HOME:
// the daemon's working folder is nobody's download folder.
std::optional<fs::path> default_dest_dir(const tosk_config::Env& env);
inline constexpr std::string_view no_download_dir_text = "no download folder (HOME is not set)";

// The name a file sent is offered under: the path's last component when it
// is valid UTF-8, else "file".
std::string offered_name(const fs::path& path);

// The sealed body of the file at `path` (absolute): the size is checked
// from its metadata before any read, and the read stops one byte past the
// cap. Errors: "file_not_found", "not_a_file", "read_error",
// "file_too_large". Blocking.
std::expected<tosk_protocol::SealedFileBody, cmd::CmdErr> body_for(const fs::path& path);

}  // namespace tosk_daemon::relay_file
