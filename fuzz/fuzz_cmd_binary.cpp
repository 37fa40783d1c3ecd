// Decodes arbitrary bytes as a local command; whatever decodes must survive an
// encode and decode round trip unchanged. Any crash or sanitizer report is a
// decoder fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tosk_protocol/cmd.h"

using namespace tosk_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  Reader r(in);
  auto c = Codec<cmd::Cmd>::decode(r);
  if (!c) return 0;
  const Bytes again = encode(*c);
  auto back = decode<cmd::Cmd>(again);
  if (!back || !(*back == *c)) std::abort();
  (void)c->name();
  (void)to_json_text(*c);
  return 0;
}
