/*
 * Stores the login (nick and token) in credentials.dat, sealed with a key derived from the host
 * and user names, so only the same names open it again. save encodes the login, seals it to the
 * derived key pair under a random nonce, and stores the nonce and ciphertext as hex inside an
 * encoded blob. load undoes these steps and returns nothing on any failure, including a change of
 * host or user name. Buffers that held the plaintext login are zeroed when they go out of scope.
 */
#include "tosk_config/credentials.h"

#include <fmt/format.h>
#include <sodium.h>

#include <fstream>

#include "tosk_config/files.h"
#include "tosk_protocol/log.h"
#include "tosk_config/paths.h"
#include "tosk_protocol/codec/reader.h"
#include "tosk_protocol/crypto/blake3.h"
#include "tosk_protocol/crypto/box.h"
#include "tosk_protocol/crypto/random.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/ids.h"

namespace tosk_config::credentials {

namespace {

namespace crypto = tosk_protocol::crypto;
using tosk_protocol::Bytes;
using tosk_protocol::Error;

// Fixed for good: files sealed under other values never open.
constexpr std::string_view kdf_context = "tosk-credentials-v1";
// Keeps host "ab" with user "c" apart from host "a" with user "bc", as long as neither name
// contains a zero byte.
constexpr std::uint8_t name_separator = 0x00;
constexpr std::string_view unknown_name = "unknown";
static_assert(kdf_context.size() == 19 && unknown_name.size() == 7);

// A file is hex of the nonce, the box tag and the encoded nick and token
// (each behind a length of at most 9 bytes), itself behind one length.
static_assert(2 * (crypto::nonce_len + 16 + tosk_protocol::nick_max_len + max_token + 2 * 9) + 9 <
                  credentials_file_limit,
              "the longest login must fit the file `load` reads back");

// Unset or non-UTF-8 values give nothing. Because raw is used, an empty value is returned, not
// skipped.
std::optional<std::string> unicode_var(const Env& env, std::string_view name) {
  auto v = env.raw(name);
  if (!v || !tosk_protocol::valid_utf8(*v)) return std::nullopt;
  return v;
}

// Wipes a buffer that held the plaintext login.
struct WipeOnExit {
  Bytes& bytes;
  ~WipeOnExit() { sodium_memzero(bytes.data(), bytes.size()); }
};

}  // namespace

// The first usable source wins: HOSTNAME, then COMPUTERNAME, then /etc/hostname with surrounding
// Unicode space trimmed, then "unknown".
std::string machine_host_name(const Env& env) {
  if (auto h = unicode_var(env, "HOSTNAME")) return *h;
  if (auto h = unicode_var(env, "COMPUTERNAME")) return *h;
  std::ifstream in("/etc/hostname", std::ios::binary);
  if (in) {
    std::string text{std::istreambuf_iterator<char>(in), {}};
    if (!in.bad() && tosk_protocol::valid_utf8(text)) return std::string(tosk_protocol::trim_unicode_space(text));
  }
  return std::string(unknown_name);
}

std::string machine_user_name(const Env& env) {
  if (auto u = unicode_var(env, "USER")) return *u;
  if (auto u = unicode_var(env, "USERNAME")) return *u;
  return std::string(unknown_name);
}

// The key input is host, a zero byte, then user, passed through BLAKE3 key derivation under the
// fixed context. The result is deterministic, so the same names always give the same key.
crypto::X25519Secret machine_cipher(const Env& env) {
  const std::string host = machine_host_name(env);
  const std::string user = machine_user_name(env);
  Bytes material(host.begin(), host.end());
  material.push_back(name_separator);
  material.insert(material.end(), user.begin(), user.end());

  crypto::Secret<32> key;
  crypto::blake3_derive_key(kdf_context, material, key.mut_view());
  auto k = key.mut_view();
  // These three lines apply standard X25519 clamping: clear the low three bits, clear the top bit
  // and set bit 254.
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  return crypto::X25519Secret::from_bytes(std::move(key));
}

tosk_protocol::Status save(std::string_view nick, std::string_view token, const Env& env) {
  Bytes plain = tosk_protocol::encode(StoredCredential{std::string(nick), std::string(token)});
  WipeOnExit wipe{plain};

  const auto secret = machine_cipher(env);
  const auto nonce = crypto::random_array<crypto::nonce_len>();
  // The box is sealed from the key to itself, using the derived public key and secret, so load can
  // open it with the same derivation.
  auto sealed = crypto::box_seal(plain, nonce, secret.public_key(), secret);
  if (!sealed) {
    // A named phrase: g++ 12 misreads a moved temporary here (-Warray-bounds).
    static const std::string phrase = "encrypt credentials";
    return std::unexpected(std::move(sealed.error()).context(phrase));
  }

  Bytes joined(nonce.begin(), nonce.end());
  joined.insert(joined.end(), sealed->begin(), sealed->end());
  const Bytes file = tosk_protocol::encode(EncryptedBlob{tosk_protocol::hex::encode(joined)});
  // Refused here because load would reject a file above this limit.
  if (file.size() > credentials_file_limit) {
    return std::unexpected(Error("too_large", fmt::format("a login of {} bytes, over the {} credentials.dat may hold",
                                                          file.size(), credentials_file_limit)));
  }
  return storage::write_file(storage::credentials_path(env), file, env);
}

// Every failure returns nothing; only a read error is logged, while a bad blob, bad hex, a failed
// open or a bad decode are silent.
std::optional<StoredCredential> load(const Env& env) {
  const auto path = storage::credentials_path(env);
  auto read = storage::read_file_checked(path, credentials_file_limit);
  if (!read) {
    tosk_protocol::log::warn("cannot read credentials.dat; no stored login",
                             {{"path", path.string()}, {"error", read.error().message()}});
    return std::nullopt;
  }
  auto& file = *read;
  if (!file) return std::nullopt;
  auto blob = tosk_protocol::decode<EncryptedBlob>(*file);
  if (!blob) return std::nullopt;
  auto bytes = tosk_protocol::hex::decode_vec(blob->blob_hex);
  // Anything shorter than the nonce cannot hold a box.
  if (!bytes || bytes->size() < crypto::nonce_len) return std::nullopt;

  crypto::Nonce24 nonce;
  std::copy_n(bytes->begin(), crypto::nonce_len, nonce.begin());
  const auto secret = machine_cipher(env);
  auto plain = crypto::box_open(tosk_protocol::ByteView(*bytes).subspan(crypto::nonce_len), nonce,
                                secret.public_key(), secret);
  if (!plain) return std::nullopt;
  WipeOnExit wipe{*plain};
  auto cred = tosk_protocol::decode<StoredCredential>(*plain);
  if (!cred) return std::nullopt;
  return std::move(*cred);
}

// The result of the removal is discarded; a missing file already counts as success.
void clear(const Env& env) { (void)storage::remove_file(storage::credentials_path(env)); }

}  // namespace tosk_config::credentials
