// An environment for tests: a fixed map in place of the process's variables.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tosk_ipc/env.h"

namespace tosk_ipc::testing {

inline EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace tosk_ipc::testing
