// Reading a parse's matches into the typed verb values. Pure.
#pragma once

#include <optional>

#include "tosk_cli/command/engine.h"
#include "tosk_cli/command/grammar.h"

namespace tosk_cli::command {

// The verb of the top level's matches (its `sub`); none when the name is not
// a verb. The parse already checked every value, so this does not fail.
std::optional<grammar::Commands> read_verb(const Matches& verb);

}  // namespace tosk_cli::command
