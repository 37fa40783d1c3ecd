// Feeds arbitrary datagrams to what a tunnel socket runs on receipt: the STUN
// test and response parser, and the tunnel packet parser, whose result must
// encode back to the bytes it was read from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tosk_protocol/p2p.h"
#include "tosk_protocol/stun.h"

using namespace tosk_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  const bool stun_like = stun::is_stun(in);
  if (auto r = stun::parse_binding_response(in)) {
    if (!stun_like) std::abort();
    (void)stun::to_string(r->mapped);
  }
  if (auto p = p2p::Packet::decode(in)) {
    const Bytes out = p->encode();
    // Ack, Punch and Close ignore trailing bytes; everything else is exact.
    if (out.size() > in.size() || !std::equal(out.begin(), out.end(), in.begin())) std::abort();
  }
  return 0;
}
