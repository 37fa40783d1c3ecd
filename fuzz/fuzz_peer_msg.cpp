// Peer messages as a tunnel delivers them: a payload frame around the compact
// binary message, and bare bodies as a relay cast carries them. Whatever
// decodes must encode back to bytes that decode to the same message, and
// received file names must come out as plain names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tosk_protocol/compress.h"
#include "tosk_protocol/peer/message.h"
#include "tosk_protocol/peer/safe_file_name.h"

using namespace tosk_protocol;
using namespace tosk_protocol::peer;

namespace {

void check(const PeerMessage& m) {
  const Bytes bytes = encode(m);
  auto back = decode<PeerMessage>(bytes);
  if (!back || !(*back == m) || encode(*back) != bytes) std::abort();
  (void)m.scope_room();
  (void)to_json_text(m);
  if (const auto* offer = m.get_if<msg::FileOffer>()) {
    if (auto name = safe_file_name(offer->name)) {
      if (name->empty() || *name == "." || *name == ".." || name->find_first_of("/\\") != std::string::npos) {
        std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  if (auto m = decode<PeerMessage>(in)) check(*m);
  if (auto payload = compress::unframe(in)) {
    if (auto m = decode<PeerMessage>(*payload)) check(*m);
  }
  (void)safe_file_name(as_chars(in));
  return 0;
}
