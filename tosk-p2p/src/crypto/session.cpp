/*
 * Wraps the transport-phase ciphers that follow a handshake. encrypt uses send_, decrypt uses
 * receive_, and decrypt_nth decrypts at an explicit counter without changing receive_. Every call
 * checks its length limit before touching a cipher, and every failure carries a context naming the
 * direction.
 */
#include "tosk_p2p/crypto/session.h"

#include <fmt/format.h>

namespace tosk_p2p::crypto::noise {

namespace {

// Builds an "invalid" error whose text reads, for example, "plaintext of 70000 bytes exceeds the
// 65535-byte limit" when got is 70000 and max is 65535.
std::unexpected<tosk_protocol::Error> too_long(std::string what, std::size_t got, std::size_t max,
                                               const char* context) {
  return std::unexpected(
      tosk_protocol::Error("invalid", fmt::format("{} of {} bytes exceeds the {}-byte limit", what,
                                                  got, max))
          .context(context));
}

}  // namespace

Result<Bytes> Session::encrypt(ByteView plaintext) {
  if (plaintext.size() > max_plaintext_len) {
    return too_long("plaintext", plaintext.size(), max_plaintext_len, "noise transport encrypt");
  }
  Bytes out;
  // Room for the plaintext plus the authentication tag, so appending the ciphertext does not
  // regrow the buffer.
  out.reserve(plaintext.size() + tag_len);
  // Transport messages use empty associated data.
  if (auto r = send_.encrypt_with_ad({}, plaintext, out); !r) {
    return std::unexpected(std::move(r.error()).context("noise transport encrypt"));
  }
  return out;
}

Result<Bytes> Session::decrypt(ByteView ciphertext) {
  if (ciphertext.size() > max_message_len) {
    return too_long("message", ciphertext.size(), max_message_len, "noise transport decrypt");
  }
  auto plain = receive_.decrypt_with_ad({}, ciphertext);
  if (!plain) return std::unexpected(std::move(plain.error()).context("noise transport decrypt"));
  return plain;
}

// Const because decrypt_at takes the nonce n directly and leaves receive_'s own counter alone.
Result<Bytes> Session::decrypt_nth(std::uint64_t n, ByteView ciphertext) const {
  if (ciphertext.size() > max_message_len) {
    return too_long("message", ciphertext.size(), max_message_len, "noise transport decrypt");
  }
  auto plain = receive_.decrypt_at(n, {}, ciphertext);
  if (!plain) return std::unexpected(std::move(plain.error()).context("noise transport decrypt"));
  return plain;
}

}  // namespace tosk_p2p::crypto::noise
