// Decodes arbitrary bytes as a few representative schema types; any crash or
// sanitizer report is a decoder fault.
#include <cstddef>
#include <cstdint>

#include "tosk_protocol/convo.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/protocol_error.h"
#include "tosk_protocol/time.h"

using namespace tosk_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  if (auto c = decode<Convo>(in)) (void)to_json_text(*c);
  if (auto e = decode<ProtocolError>(in)) (void)to_json_value(*e);
  if (auto l = decode<std::vector<LastSeen>>(in)) (void)encode(*l);
  (void)decode<std::vector<Nick>>(in);
  (void)decode<std::optional<u128>>(in);
  return 0;
}
