// The one-time prekey pool's two files in the home folder.
//
// "one-time-prekeys.dat": the 8 bytes "toskotk2", then per key its id and
// the last time it was published (Unix seconds), each u64 little-endian, its
// 32-byte secret and its 32-byte public key. The public key is stored so a
// start need not derive it from each secret (seconds for a full pool). The
// earlier form, "toskotk1" with 48-byte entries and no public key, still
// reads; its public keys are derived once.
//
// "one-time-prekeys-retired.dat": the 8 bytes "toskotr1", then the u64
// little-endian id of every key a message used since the pool file was last
// written. Retiring a key appends 8 bytes instead of rewriting the pool; the
// list is emptied whenever the pool file is written again. A torn last entry
// (a crash mid-append) is ignored.
//
// Pure functions over bytes, apart from `append_retired`. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/crypto/secret.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/ids.h"

namespace tosk_daemon::prekeys {

inline constexpr std::string_view one_time_file_name = "one-time-prekeys.dat";
inline constexpr std::string_view one_time_magic = "toskotk2";
inline constexpr std::size_t one_time_entry_len = 80;  // id, published, secret, public key
inline constexpr std::string_view one_time_magic_v1 = "toskotk1";
inline constexpr std::size_t one_time_entry_len_v1 = 48;  // id, published, secret
inline constexpr std::string_view retired_file_name = "one-time-prekeys-retired.dat";
inline constexpr std::string_view retired_magic = "toskotr1";
inline constexpr std::size_t retired_entry_len = 8;

// One stored one-time prekey.
struct OneTimeRecord {
  std::uint64_t id = 0;
  std::uint64_t published = 0;  // Unix seconds
  tosk_protocol::crypto::Secret<32> secret;
  // None in the earlier form: derived from the secret by the reader's caller.
  std::optional<tosk_protocol::PeerKey> public_key;
};

// The entries of the pool file, or none when the bytes are not a magic
// followed by whole entries of its form.
std::optional<std::vector<OneTimeRecord>> read_one_time_file(tosk_protocol::ByteView bytes);

// One entry of the pool file as it is written.
struct OneTimeEntryView {
  std::uint64_t id = 0;
  std::uint64_t published = 0;
  const tosk_protocol::crypto::Secret<32>* secret = nullptr;
  tosk_protocol::PeerKey public_key;
};
// The pool file's bytes (the caller wipes them).
tosk_protocol::Bytes encode_one_time_file(const std::vector<OneTimeEntryView>& entries);

// The ids the retired list holds (a torn last entry ignored), or none when
// the bytes do not start with its magic. Empty bytes: no ids.
std::optional<std::vector<std::uint64_t>> read_retired_file(tosk_protocol::ByteView bytes);

// The list's bytes holding only its magic: what emptying it writes.
tosk_protocol::Bytes empty_retired_file();

// Appends `id` to the list at `path` (creating it, mode 0600, with its magic
// when missing or empty) and flushes it to disk. A torn entry left by an
// earlier crash is cut off first, so the new one stays aligned.
tosk_protocol::Status append_retired(const std::filesystem::path& path, std::uint64_t id);

}  // namespace tosk_daemon::prekeys
