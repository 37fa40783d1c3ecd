// The output-format pre-scan over the raw arguments. It builds no grammar:
// it gives the format of the shorthand paths, which never reach the parser,
// and decides on every path whether a failure is also written as a JSON
// error object. Pure; allocates nothing; thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tosk_cli/ctx.h"

namespace tosk_cli::argv {

// "json" or "binary" in any ASCII letter case; anything else is human.
ctx::Format parse_format_token(std::string_view word);

// Scans args[1..] for `-o VALUE`, `--output VALUE` or `--output=VALUE`; the
// first match decides, even when its value is no format word. Nothing
// matching gives human. `--` does not stop the scan.
ctx::Format global_format(std::span<const std::string> args);

}  // namespace tosk_cli::argv
