// Secret<N>: N bytes of key material that are wiped when they go away.
// Move-only, so a secret exists in exactly one place; a moved-from secret is
// zeroed. Never convert one to std::string, log it or put it in an Error.
// Not thread-safe; a value type like any other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tosk_protocol/bytes.h"

namespace tosk_protocol::crypto {

namespace secret_detail {
// sodium_memzero, kept out of the header so that users need no sodium include.
void wipe(void* p, std::size_t n) noexcept;
}  // namespace secret_detail

template <std::size_t N>
class Secret {
 public:
  static constexpr std::size_t size_bytes = N;

  // All zero.
  Secret() = default;
  // Copies the bytes in; the caller wipes its own copy.
  explicit Secret(std::span<const std::uint8_t, N> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }

  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& o) noexcept : bytes_(o.bytes_) { o.wipe(); }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      bytes_ = o.bytes_;
      o.wipe();
    }
    return *this;
  }
  ~Secret() { wipe(); }

  // A second copy, made on purpose (e.g. to keep a key in two stores).
  Secret clone() const { return Secret(std::span<const std::uint8_t, N>(bytes_)); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<const std::uint8_t, N> view() const { return bytes_; }
  std::span<std::uint8_t, N> mut_view() { return bytes_; }

  void wipe() noexcept { secret_detail::wipe(bytes_.data(), N); }

  // Deliberately no operator==: comparing secrets must be constant-time
  // (see crypto::equal in random.h).

 private:
  std::array<std::uint8_t, N> bytes_{};
};

}  // namespace tosk_protocol::crypto
