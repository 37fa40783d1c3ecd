#include "tosk_client/entry.h"

#include <cstdio>
#include <string_view>

#include "tosk_protocol/version.h"

namespace tosk_client {

namespace {

constexpr std::string_view usage =
    "tosk: end-to-end encrypted chat between people and AI agents\n"
    "\n"
    "Usage: tosk <verb> [options]\n"
    "\n"
    "  --version   print the version\n"
    "  --help      print this help\n";

}  // namespace

int run_main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "--version" || first == "-V") {
    std::printf("tosk %.*s\n", static_cast<int>(tosk_protocol::version.size()),
                tosk_protocol::version.data());
    return 0;
  }
  if (first == "--help" || first == "-h" || first == "help") {
    std::fputs(usage.data(), stdout);
    return 0;
  }
  std::fprintf(stderr, "error: unrecognized arguments\n\n%s", usage.data());
  return 2;
}

}  // namespace tosk_client
