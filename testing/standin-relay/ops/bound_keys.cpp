/*
 * Keeps the Ed25519 keys bound through bind and checks signed requests against them. bind adds one
 * key for each accepted body. verifies rebuilds the signing bytes from the request fields and
 * tries each stored key in turn.
 */
#include "ops/bound_keys.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "tosk_protocol/hex.h"
#include "tosk_protocol/http_sign.h"

namespace tosk_standin {

bool BoundKeys::bind(std::string_view body) {
  // Parsing with exceptions turned off makes bad JSON a discarded value, which then fails
  // is_object.
  const auto v = nlohmann::json::parse(body, nullptr, false);
  if (!v.is_object() || !v.contains("signing_pubkey") || !v["signing_pubkey"].is_string()) return false;
  auto bytes = tosk_protocol::hex::decode_vec(v["signing_pubkey"].get<std::string>());
  if (!bytes || bytes->size() != 32) return false;
  tosk_protocol::crypto::Ed25519Public key;
  std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
  keys_.push_back(key);
  return true;
}

bool BoundKeys::verifies(std::string_view path, std::string_view nick, std::string_view ts, std::string_view nonce,
                         std::string_view sig_hex, std::string_view body) const {
  std::int64_t t = 0;
  if (std::from_chars(ts.data(), ts.data() + ts.size(), t).ec != std::errc()) return false;
  auto sig_bytes = tosk_protocol::hex::decode_vec(sig_hex);
  if (!sig_bytes || sig_bytes->size() != 64) return false;
  tosk_protocol::Sig64 sig;
  std::copy(sig_bytes->begin(), sig_bytes->end(), sig.bytes.begin());
  auto msg = tosk_protocol::signing_bytes(path, nick, t, nonce, body);
  if (!msg) return false;
  // Any bound key may sign the request, whichever nick bound it; keys are tried in the order they
  // were bound.
  for (const auto& k : keys_)
    if (tosk_protocol::crypto::verify_strict(k, *msg, sig)) return true;
  return false;
}

}  // namespace tosk_standin
