/*
 * Reads one environment variable: unset gives nothing, and a set but empty value gives an empty
 * string.
 */
#include "tosk_ipc/env.h"

#include <cstdlib>

namespace tosk_ipc {

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace tosk_ipc
