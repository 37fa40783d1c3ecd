// The remembered relay login (nick and relay token) in credentials.dat,
// sealed with a public-key box whose key is derived from the machine's host
// name and the user's name at each use and never stored: a copy of the file
// on another machine or account does not open.
//
// No state: every call derives the key anew and reads or writes the whole
// file. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "tosk_config/env.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/crypto/x25519.h"
#include "tosk_protocol/error.h"

namespace tosk_config::credentials {

struct StoredCredential {
  std::string nick;
  std::string token;  // the relay token: never log it

  static constexpr auto fields() {
    return std::tuple{tosk_protocol::Field{"nick", &StoredCredential::nick},
                      tosk_protocol::Field{"token", &StoredCredential::token}};
  }
  friend bool operator==(const StoredCredential&, const StoredCredential&) = default;
};

// The file: lower-case hex of the 24-byte nonce followed by the box
// ciphertext (tag first), as one length-prefixed text.
struct EncryptedBlob {
  std::string blob_hex;

  static constexpr auto fields() { return std::tuple{tosk_protocol::Field{"blob_hex", &EncryptedBlob::blob_hex}}; }
};

// The largest credentials.dat read back, and the longest relay token a
// login takes: its sealed file stays below that.
inline constexpr std::uint64_t credentials_file_limit = 64u << 10;
inline constexpr std::size_t max_token = 16u << 10;

// Seals the login to this machine and writes credentials.dat (mode 0600).
// A login whose file would be over `credentials_file_limit` is refused
// ("too_large") and nothing is written: `load` would not read it back.
tosk_protocol::Status save(std::string_view nick, std::string_view token, const Env& env = Env::process());
// The stored login, or nothing when the file is missing, damaged, or was
// sealed under another host or user name. Never logs.
std::optional<StoredCredential> load(const Env& env = Env::process());
// Deletes credentials.dat; failures (a missing file above all) are ignored.
void clear(const Env& env = Env::process());

// The names the machine key is bound to: HOSTNAME, else COMPUTERNAME, else
// /etc/hostname trimmed; USER, else USERNAME. A variable counts when set
// (empty included) and valid UTF-8; a fixed fallback stands in for a name
// that cannot be found.
std::string machine_host_name(const Env& env = Env::process());
std::string machine_user_name(const Env& env = Env::process());

// The box key: BLAKE3 key derivation over host name, a separator byte and
// user name, clamped as an X25519 secret. The box is built between this key
// and its own public key.
tosk_protocol::crypto::X25519Secret machine_cipher(const Env& env = Env::process());

}  // namespace tosk_config::credentials
