// Differential check of the BLAKE3 backends: any split of any input must
// give the same output on every backend the CPU has.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tosk_protocol/crypto/blake3.h"

using namespace tosk_protocol;
using namespace tosk_protocol::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes pick a split point and an output length.
  const std::size_t split = data[0] * 41 % (size - 1);
  const std::size_t out_len = 1 + data[1];
  ByteView in(data + 2, size - 2);
  const std::size_t cut = std::min(split, in.size());

  std::uint8_t want[256];
  Blake3().use_backend(Blake3Backend::portable).update(in).finalize_xof({want, out_len});
  for (auto backend : blake3_backends()) {
    std::uint8_t got[256];
    Blake3 h;
    h.use_backend(backend).update(in.first(cut)).update(in.subspan(cut));
    h.finalize_xof({got, out_len});
    if (std::memcmp(got, want, out_len) != 0) __builtin_trap();
  }
  return 0;
}
