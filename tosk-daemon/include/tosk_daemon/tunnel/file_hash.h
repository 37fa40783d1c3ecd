// The BLAKE3 digest of a whole file, read in 65536-byte pieces so a large
// file never sits in memory. Blocking: call it on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

#include "tosk_protocol/crypto/blake3.h"

namespace tosk_daemon::tunnel {

inline constexpr std::size_t hash_piece_len = 65536;

std::expected<tosk_protocol::crypto::Blake3Hash, std::error_code> blake3_hash_file(const std::filesystem::path& path);

}  // namespace tosk_daemon::tunnel
