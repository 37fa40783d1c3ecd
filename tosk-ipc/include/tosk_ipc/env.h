// Reading the environment through a replaceable function, so that rules that
// depend on it can be tested without touching the process environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tosk_ipc {

// Returns the variable's raw value, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

}  // namespace tosk_ipc
