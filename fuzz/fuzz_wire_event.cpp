// Reads arbitrary bytes as a client event, a list of events and a map of
// event lists. Whatever reads must write all three forms without failing and
// read back equal from its own binary form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tosk_protocol/event.h"

using namespace tosk_protocol;
using namespace tosk_protocol::wire;

namespace {

template <class T>
void check(ByteView in) {
  auto v = decode<T>(in);
  if (!v) return;
  const Bytes bytes = encode(*v);
  auto back = decode<T>(bytes);
  if (!back || !(*back == *v) || encode(*back) != bytes) std::abort();
  (void)to_json_text(*v);
  if (!to_json_value(*v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  check<WireEvent>(in);
  check<EventList>(in);
  check<EventMap>(in);
  return 0;
}
