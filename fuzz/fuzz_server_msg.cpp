// Relay frames as the relay link reads them (unframe, size check, decode),
// and bare payloads. Whatever decodes must encode back to bytes that decode
// to the same message, and those bytes must be stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tosk_protocol/signaling/relay_frame.h"

using namespace tosk_protocol;
using namespace tosk_protocol::signaling;

namespace {

void check_round_trip(const ServerMsg& msg) {
  const Bytes bytes = encode(msg);
  auto back = decode_server_msg(bytes);
  if (!back || !(*back == msg) || encode(*back) != bytes) std::abort();
  (void)to_json_text(msg);
  (void)to_json_value(msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  if (auto msg = read_server_frame(in)) check_round_trip(*msg);
  if (auto msg = decode_server_msg(in)) check_round_trip(*msg);
  return 0;
}
