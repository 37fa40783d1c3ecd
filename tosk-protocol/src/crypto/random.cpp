#include "tosk_protocol/crypto/random.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace tosk_protocol::crypto {

namespace secret_detail {
void wipe(void* p, std::size_t n) noexcept { sodium_memzero(p, n); }
}  // namespace secret_detail

void ensure_sodium() {
  // sodium_init is itself idempotent and thread-safe; the static only keeps
  // the common path to one load.
  static const bool ok = [] {
    if (sodium_init() < 0) {
      std::fputs("tosk: libsodium failed to initialise\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ok;
}

void random_fill(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

bool equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_zero(ByteView a) { return sodium_is_zero(a.data(), a.size()) == 1; }

}  // namespace tosk_protocol::crypto
