// The operating system's secure random source (through libsodium) and
// constant-time comparison. Thread-safe; libsodium is initialised once, on
// first use, by whichever crypto function runs first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/crypto/secret.h"

namespace tosk_protocol::crypto {

// Runs sodium_init once per process; aborts if libsodium cannot start
// (no usable random source), since no key could be made safely.
void ensure_sodium();

void random_fill(std::span<std::uint8_t> out);

template <std::size_t N>
ByteArray<N> random_array() {
  ByteArray<N> out;
  random_fill(out);
  return out;
}

template <std::size_t N>
Secret<N> random_secret() {
  Secret<N> out;
  random_fill(out.mut_view());
  return out;
}

// Constant-time equality of two equally long byte strings; false when the
// lengths differ (the length itself is not secret).
bool equal(ByteView a, ByteView b);

// True when every byte is zero, in constant time.
bool is_zero(ByteView a);

}  // namespace tosk_protocol::crypto
