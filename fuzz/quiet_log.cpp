// Linked into every fuzz target: the code under test logs what it refuses,
// and a fuzzer feeds it millions of refusals. One line per input filled the
// build folder by the gigabyte in a ten-minute run, so log lines go nowhere.
#include <cstddef>
#include <string_view>

#include "tosk_protocol/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tosk_protocol::log::init(tosk_protocol::log::Level::error);
  tosk_protocol::log::set_sink_for_tests([](std::string_view) {});
  return 0;
}
