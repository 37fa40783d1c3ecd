// Hostile bytes as room events and sealed records: decoding, verification
// and the file checks must refuse cleanly, never crash.
#include <cstddef>
#include <cstdint>

#include "tosk_protocol/room_event.h"
#include "tosk_protocol/sealed.h"

using namespace tosk_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  if (auto ev = decode<RoomEvent>(in)) {
    auto id = ev->verify();
    if (id && *id != ev->event_id()) __builtin_trap();
    if (encode(*ev).size() > size) __builtin_trap();
  }
  (void)decode<std::vector<RoomEvent>>(in);
  if (auto inner = decode<SealedInner>(in)) (void)to_json_text(*inner);
  (void)decode<RoomInviteBody>(in);
  if (auto file = decode<SealedFileBody>(in)) (void)file->check();
  return 0;
}
