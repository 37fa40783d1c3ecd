// Shell completion scripts generated from the grammar tree. The program is
// always named after the grammar, `tosk`, whatever the binary is called.
// Thread-safe.
#pragma once

#include <cstdint>
#include <ostream>

#include "tosk_protocol/error.h"

namespace tosk_cli::completions {

// Declaration order is the value list of `tosk completions`.
enum class Shell : std::uint8_t { bash, elvish, fish, powershell, zsh };

// Writes the whole script for `shell` to `out`; fails only when the stream
// does.
tosk_protocol::Status write_script(Shell shell, std::ostream& out);

}  // namespace tosk_cli::completions
