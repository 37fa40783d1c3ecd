// Helpers shared by the planning files. Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tosk_cli/command/plan.h"

namespace tosk_cli::command::plan {

inline Planned invalid(std::string message) {
  return std::unexpected(PlanError{PlanError::Kind::Invalid, std::move(message)});
}

// Message words joined by single spaces; no words give the empty text.
std::string joined(const std::vector<std::string>& words);

}  // namespace tosk_cli::command::plan
