// Client envelopes in relay frames: the daemon never reads one, but the relay
// does, so whatever decodes must encode back to bytes that decode to the same
// envelope, and framing that envelope must give it back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tosk_protocol/compress.h"
#include "tosk_protocol/signaling/relay_frame.h"

using namespace tosk_protocol;
using namespace tosk_protocol::signaling;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto payload = compress::unframe(ByteView(data, size));
  if (!payload) return 0;
  auto env = decode<ClientEnvelope>(*payload);
  if (!env) return 0;
  const Bytes bytes = encode(*env);
  auto back = decode<ClientEnvelope>(bytes);
  if (!back || !(*back == *env) || encode(*back) != bytes) std::abort();
  auto framed = frame_client_envelope(*env);
  if (framed) {
    auto again = compress::unframe(*framed);
    if (!again || *again != bytes) std::abort();
  }
  (void)to_json_text(*env);
  return 0;
}
