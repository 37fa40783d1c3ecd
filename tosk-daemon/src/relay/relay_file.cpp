/*
 * Moves small files whole through the relay in both directions. On receipt, `open_file` opens the
 * sealed envelope on the File channel, decodes the body and checks it against the size cap, its
 * declared size, its hash and a safe name. When a check fails after a one-time prekey was
 * consumed, that key goes either to the caller or back to the vault. On sending, `body_for` checks
 * a local path, reads it within the same cap and builds the body under the name from
 * `offered_name`.
 */
#include "tosk_daemon/relay/relay_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tosk_daemon/files/new_file.h"
#include "tosk_platform/sys.h"
#include "tosk_protocol/codec/reader.h"
#include "tosk_protocol/crypto/blake3.h"
#include "tosk_protocol/peer/safe_file_name.h"

namespace tosk_daemon::relay_file {

using tosk_protocol::Bytes;
using tosk_protocol::SealedChannel;
using tosk_protocol::SealedFileBody;

// The array must list names in the order `FileRecvError` declares its values.
std::string_view to_text(FileRecvError e) {
  static constexpr std::array<std::string_view, 6> names = {"Undecryptable", "Malformed",  "SizeMismatch",
                                                            "HashMismatch",  "TooLarge",   "UnsafeName"};
  return names[static_cast<std::size_t>(e)];
}

// `refused_key` and `refusal` are optional out-parameters. `refusal` is filled only when the
// envelope itself does not open.
std::expected<ReceivedFile, FileRecvError> open_file(const tosk_protocol::crypto::X25519Secret& own,
                                                     prekeys::PrekeyVault& vault, const relay_seal::Recipient& me,
                                                     std::string_view from, const tosk_protocol::SealedDm& envelope,
                                                     std::optional<tosk_protocol::PeerKey>* refused_key,
                                                     std::optional<relay_seal::Refusal>* refusal) {
  auto opened = relay_seal::open_checked(own, vault, me, from, SealedChannel::File, envelope);
  if (!opened) {
    if (refusal != nullptr) *refusal = std::move(opened.error());
    return std::unexpected(FileRecvError::Undecryptable);
  }
  // If the caller asked for `refused_key`, the taken one-time key is handed over for the caller to
  // decide. Otherwise it goes back to the vault, so an envelope that genuinely names it can still
  // open.
  auto refuse = [&](FileRecvError e) -> std::expected<ReceivedFile, FileRecvError> {
    if (opened->one_time_taken) {
      if (refused_key != nullptr) *refused_key = opened->one_time_taken;
      else vault.give_back_one_time(*opened->one_time_taken);
    }
    return std::unexpected(e);
  };
  auto body = tosk_protocol::decode<SealedFileBody>(opened->body);
  if (!body) return refuse(FileRecvError::Malformed);
  // The cap and length checks come first, so an oversized payload is refused before it is hashed.
  if (body->data.size() > sealed_file_max) return refuse(FileRecvError::TooLarge);
  if (body->size != body->data.size()) return refuse(FileRecvError::SizeMismatch);
  if (!tosk_protocol::crypto::equal(body->hash, tosk_protocol::crypto::blake3(body->data))) {
    return refuse(FileRecvError::HashMismatch);
  }
  auto name = tosk_protocol::peer::safe_file_name(body->name);
  if (!name) return refuse(FileRecvError::UnsafeName);
  // The taken one-time key is returned so the caller can retire it once the file is kept.
  return ReceivedFile{std::move(*name), std::move(body->data), opened->one_time_taken};
}

cmd::CmdErr too_large(std::uint64_t n) {
  return cmd::CmdErr("file_too_large",
                     fmt::format("{} bytes is over the {}-byte relay cap — the relay carries small files whole, with "
                                 "no chunking. Larger files go peer-to-peer, which needs a live tunnel to the "
                                 "recipient.",
                                 n, sealed_file_max));
}

// Gives nullopt when the environment yields no home directory.
std::optional<fs::path> default_dest_dir(const tosk_config::Env& env) {
  if (!tosk_platform::sys::home_dir(env)) return std::nullopt;
  return tosk_platform::sys::sealed_file_dir(env);
}

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

// An empty or non-UTF-8 filename is offered as "file".
std::string offered_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !tosk_protocol::valid_utf8(name)) return "file";
  return name;
}

// Checks with `stat` that the path is a regular file within the cap, then reads it into a buffer
// one byte larger than the cap.
std::expected<SealedFileBody, cmd::CmdErr> body_for(const fs::path& path) {
  struct stat meta{};
  if (::stat(path.c_str(), &meta) != 0) {
    return std::unexpected(cmd::CmdErr("file_not_found", fmt::format("{}: {}", path.string(), errno_text(errno))));
  }
  if (!S_ISREG(meta.st_mode)) {
    return std::unexpected(cmd::CmdErr("not_a_file", fmt::format("{} is not a regular file", path.string())));
  }
  if (static_cast<std::uint64_t>(meta.st_size) > sealed_file_max) {
    return std::unexpected(too_large(static_cast<std::uint64_t>(meta.st_size)));
  }
  new_file::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(cmd::CmdErr("read_error", fmt::format("{}: {}", path.string(), errno_text(errno))));
  }
  // The file may grow after the check: read at most one byte past the cap.
  Bytes data(sealed_file_max + 1);
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      // A read interrupted by a signal is retried without losing progress.
      if (errno == EINTR) continue;
      return std::unexpected(cmd::CmdErr("read_error", fmt::format("{}: {}", path.string(), errno_text(errno))));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // For example, if a file under the cap grows past it after `stat`, reading stops at cap plus one
  // bytes and that count is what gets reported.
  if (got > sealed_file_max) return std::unexpected(too_large(got));
  // Trims the buffer to the bytes actually read.
  data.resize(got);
  return SealedFileBody::of(offered_name(path), std::move(data));
}

}  // namespace tosk_daemon::relay_file
