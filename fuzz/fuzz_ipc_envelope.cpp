// Reads arbitrary bytes as a local request and as a frame from the daemon,
// the two bodies that cross the local socket. Whatever reads must read back
// equal from its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tosk_ipc/envelope.h"

using namespace tosk_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  if (auto request = tosk_ipc::decode_request(in)) {
    const Bytes bytes = tosk_ipc::encode_request(*request);
    auto back = tosk_ipc::decode_request(bytes);
    if (!back || !(*back == *request) || tosk_ipc::encode_request(*back) != bytes) std::abort();
  }
  if (auto frame = tosk_ipc::decode_frame(in)) {
    const Bytes bytes = tosk_ipc::encode_frame(*frame);
    auto back = tosk_ipc::decode_frame(bytes);
    if (!back || !(*back == *frame) || tosk_ipc::encode_frame(*back) != bytes) std::abort();
  }
  return 0;
}
