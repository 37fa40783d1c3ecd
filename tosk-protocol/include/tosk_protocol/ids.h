// Identity values shared by every component: the user handle (`Nick`), the
// device key (`PeerKey`), the identity card, the 16-byte rendezvous name and
// the 64-byte signature field. Plain values; thread-safe to copy.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/hex.h"

namespace tosk_protocol {

inline constexpr std::size_t nick_max_len = 42;

enum class NickError { empty, too_long, bad_chars };
// "nick must not be empty", "nick too long (max 42)",
// "nick may only contain a-z, 0-9, _ and -".
std::string display(NickError e);

// Removes leading and trailing Unicode White_Space characters.
std::string_view trim_unicode_space(std::string_view s);

class Nick {
 public:
  Nick() = default;
  // Trim, ASCII-lower-case, then check length (bytes) and characters.
  static std::expected<Nick, NickError> try_new(std::string_view text);
  // Text the program stored itself; taken unchecked.
  static Nick from_stored(std::string text) {
    Nick n;
    n.text_ = std::move(text);
    return n;
  }

  const std::string& str() const { return text_; }
  bool empty() const { return text_.empty(); }

  friend auto operator<=>(const Nick&, const Nick&) = default;
  friend bool operator==(const Nick&, const Nick&) = default;

 private:
  std::string text_;
};

// An X25519 public key naming one device identity (or a prekey).
struct PeerKey {
  ByteArray<32> bytes{};
  std::string to_hex() const { return hex::encode(bytes); }
  static std::expected<PeerKey, hex::HexError> from_hex(std::string_view text);
  friend auto operator<=>(const PeerKey&, const PeerKey&) = default;
  friend bool operator==(const PeerKey&, const PeerKey&) = default;
};

// The 16-byte name of a rendezvous point; as a room id it names a room.
struct RendezvousHash {
  ByteArray<16> bytes{};
  std::string to_hex() const { return hex::encode(bytes); }
  friend auto operator<=>(const RendezvousHash&, const RendezvousHash&) = default;
  friend bool operator==(const RendezvousHash&, const RendezvousHash&) = default;
};

// An Ed25519 signature inside signed records: 64 bytes, no length.
struct Sig64 {
  ByteArray<64> bytes{};
  friend bool operator==(const Sig64&, const Sig64&) = default;
};

struct IdCardError {
  enum class Kind { unsupported_version, nick, bad_peer_key };
  Kind kind = Kind::bad_peer_key;
  std::uint8_t version = 0;
  NickError nick_error = NickError::empty;
  // "unsupported id card version {}", "invalid nick: {}",
  // "invalid peer_key hex (expected 64 hex chars)".
  std::string display() const;
  friend bool operator==(const IdCardError&, const IdCardError&) = default;
};

// The out-of-band identity card.
struct IdCard {
  std::uint8_t v = 1;
  std::string nick;
  std::string peer_key_hex;

  static constexpr auto fields() {
    return std::tuple{Field{"v", &IdCard::v}, Field{"nick", &IdCard::nick},
                      Field{"peer_key_hex", &IdCard::peer_key_hex}};
  }
  // Version first, then the nick rules, then the key; the first failure decides.
  std::expected<void, IdCardError> validate() const;
  friend bool operator==(const IdCard&, const IdCard&) = default;
};

// Short fingerprint of a key: the first 4 bytes as hex, then U+2026.
std::string short_fingerprint(const PeerKey& key);

template <>
struct Codec<Nick> {
  static constexpr std::size_t min_size = 1;
  static void encode(Writer& w, const Nick& n) { w.text(n.str()); }
  // Read like user input: a nick that fails the rules fails the message.
  static Decoded<Nick> decode(Reader& r);
  static void json(JsonText& j, const Nick& n) { j.string(n.str()); }
  static Result<Json> value(const Nick& n) { return Json(n.str()); }
};

// Keys and hashes travel as their bytes and print as lower-case hex.
template <class K>
  requires(std::same_as<K, PeerKey> || std::same_as<K, RendezvousHash> || std::same_as<K, Sig64>)
struct Codec<K> {
  static constexpr std::size_t min_size = sizeof(K::bytes);
  static void encode(Writer& w, const K& k) { w.raw(k.bytes); }
  static Decoded<K> decode(Reader& r) {
    auto b = r.raw(sizeof(K::bytes));
    if (!b) return std::unexpected(b.error());
    K k;
    std::copy(b->begin(), b->end(), k.bytes.begin());
    return k;
  }
  static void json(JsonText& j, const K& k) { j.string(hex::encode(k.bytes)); }
  static Result<Json> value(const K& k) { return Json(hex::encode(k.bytes)); }
};

}  // namespace tosk_protocol

template <>
struct std::hash<tosk_protocol::Nick> {
  std::size_t operator()(const tosk_protocol::Nick& n) const noexcept {
    return std::hash<std::string>{}(n.str());
  }
};
