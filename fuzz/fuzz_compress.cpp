// Unframes arbitrary bytes, re-frames what came out, and checks the indexed
// tokeniser against the plain greedy rule on the input. Any crash, sanitizer
// report or mismatch is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tosk_protocol/compress.h"

using namespace tosk_protocol;
using namespace tosk_protocol::compress;

namespace {

Bytes plain_tokens(ByteView in) {
  const auto dict = dictionary();
  Bytes out;
  std::size_t p = 0;
  while (p < in.size()) {
    std::size_t best = 0;
    std::size_t best_len = 0;
    for (std::size_t i = 1; i < 256; ++i) {
      const auto e = dict[i];
      if (e.size() > best_len && e.size() <= in.size() - p && std::memcmp(in.data() + p, e.data(), e.size()) == 0) {
        best = i;
        best_len = e.size();
      }
    }
    if (best_len) {
      out.push_back(0);
      out.push_back(static_cast<std::uint8_t>(best));
      p += best_len;
    } else {
      if (in[p] == 0) out.push_back(0);
      out.push_back(in[p++]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  if (auto payload = unframe(in)) {
    Bytes again;
    if (!frame(*payload, again)) std::abort();
    if (unframe(again) != payload) std::abort();
  }
  Bytes stream;
  compress_tokens(in, stream);
  if (stream != plain_tokens(in)) std::abort();
  auto back = decompress_tokens(stream);
  if (!back || !std::equal(back->begin(), back->end(), in.begin(), in.end())) std::abort();
  return 0;
}
