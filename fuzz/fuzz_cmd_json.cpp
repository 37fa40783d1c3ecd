// Reads arbitrary text as a JSON command. A command that reads must survive a
// binary round trip and read again from its own JSON text; a refusal must carry
// a position inside the input. Any crash or sanitizer report is a reader fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tosk_protocol/cmd.h"

using namespace tosk_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = cmd::Cmd::from_json(text);
  if (!c) {
    if (c.error().line == 0 || c.error().column > size) std::abort();
    return 0;
  }
  auto bin = decode<cmd::Cmd>(encode(*c));
  if (!bin || !(*bin == *c)) std::abort();
  auto again = cmd::Cmd::from_json(to_json_text(*c));
  if (!again || !(*again == *c)) std::abort();
  return 0;
}
