/*
 * Computes a BLAKE3 digest of a whole file, read in hash_piece_len pieces through one reused
 * buffer; a failed open or read returns its errno instead of a hash.
 */
#include "tosk_daemon/tunnel/file_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "tosk_daemon/files/new_file.h"

namespace tosk_daemon::tunnel {

std::expected<tosk_protocol::crypto::Blake3Hash, std::error_code> blake3_hash_file(const std::filesystem::path& path) {
  new_file::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  tosk_protocol::crypto::Blake3 hasher;
  std::vector<std::uint8_t> piece(hash_piece_len);
  for (;;) {
    const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // A zero-byte read is end of file, so an empty file yields the digest of no input at all.
    if (n == 0) break;
    hasher.update(tosk_protocol::ByteView(piece.data(), static_cast<std::size_t>(n)));
  }
  return hasher.finalize();
}

}  // namespace tosk_daemon::tunnel
