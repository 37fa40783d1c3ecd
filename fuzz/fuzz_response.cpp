// Reads arbitrary bytes as a command response and as a list of event
// records. Whatever reads must read back equal from its own binary form and
// write both JSON forms; the value form may refuse only a number wider than
// 64 bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tosk_protocol/event_record.h"
#include "tosk_protocol/response.h"

using namespace tosk_protocol;

namespace {

template <class T>
void check(ByteView in) {
  auto v = decode<T>(in);
  if (!v) return;
  const Bytes bytes = encode(*v);
  auto back = decode<T>(bytes);
  if (!back || !(*back == *v) || encode(*back) != bytes) std::abort();
  (void)to_json_text(*v);
  auto value = to_json_value(*v);
  if (!value && value.error().message() != "number out of range") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  check<CmdResponse>(in);
  check<EventRecordList>(in);
  return 0;
}
