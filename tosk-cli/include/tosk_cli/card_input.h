// The bytes of an identity card for `tosk id import`: standard input for no
// path or "-", else the whole file. Blocks on the read.
#pragma once

#include <optional>
#include <string>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/error.h"

namespace tosk_cli::id {

// Empty standard input is refused ("empty identity card on stdin"); an
// empty file is passed on for the card parser to judge.
tosk_protocol::Result<tosk_protocol::Bytes> read_card_input(const std::optional<std::string>& path);

}  // namespace tosk_cli::id
