/*
 * Writes the one-line stderr warning printed when the enveloped record stream cannot be used,
 * naming the step and saying whether the daemon is older.
 */
#include <cstdio>

#include <fmt/format.h>

#include "tosk_cli/stream/records_fallback.h"
#include "tosk_protocol/display.h"

namespace tosk_cli::stream {

void RecordsFallback::warn(std::string_view attempting) const {
  const std::string line = fmt::format(
      "tosk: {}: {} ({}) — falling back to bare events; lines will carry no `prov` envelope\n", attempting,
      older ? "older daemon" : "could not use the enveloped stream", tosk_protocol::escape_display(detail));
  std::fputs(line.c_str(), stderr);
}

}  // namespace tosk_cli::stream
