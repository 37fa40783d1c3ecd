// Walks arbitrary bytes as the frames of a log (after a valid magic) and
// decodes each frame as a text record; any crash or sanitizer report is a
// reader fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tosk_mesh/framed/reader.h"
#include "tosk_protocol/codec/codec.h"

using namespace tosk_mesh::framed;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tosk_protocol::Bytes file(room_log.magic.begin(), room_log.magic.end());
  file.insert(file.end(), data, data + size);
  FrameReader reader(file, room_log.record_limit);
  std::size_t end = magic_size;
  while (auto frame = reader.next()) {
    if (frame->end <= end || frame->end > file.size() || frame->record.empty()) __builtin_trap();
    end = frame->end;
    if (!tosk_protocol::decode<std::string>(frame->record)) break;
  }
  return 0;
}
