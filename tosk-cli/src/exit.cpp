#include "tosk_cli/exit.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "tosk_cli/cli_error.h"
#include "tosk_ipc/call_error.h"

namespace tosk_cli {

namespace exit {

void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // No destructors: the presentation may still hold locks and a speech
  // thread may be running.
  std::_Exit(code);
}

std::uint32_t code_for(const tosk_protocol::Error& err) {
  static constexpr std::array<std::pair<std::string_view, std::uint32_t>, 8> by_code{{
      {"claim_held", 10},
      {"policy_denied", 5},
      {"not_permitted", 5},
      {"policy_rate_limited", 6},
      {"policy_confirm_required", 7},
      {"policy_confirm_denied", 7},
      {"policy_confirm_timeout", 7},
      // The daemon has no sign-in: the same code as a missing credential here.
      {"auth_required", 8},
  }};
  if (CliError::find(err)) return 8;
  const auto refusal = tosk_ipc::IpcCallError::find(err);
  if (!refusal) return 1;
  for (const auto& [code, exit_code] : by_code) {
    if (refusal->code == code) return exit_code;
  }
  return 1;
}

}  // namespace exit

std::string error_json(const tosk_protocol::Error& err) {
  try {
    const auto refusal = tosk_ipc::IpcCallError::find(err);
    nlohmann::ordered_json inner;
    inner["code"] = exit::code_for(err);
    inner["kind"] = refusal ? nlohmann::ordered_json(refusal->code) : nlohmann::ordered_json(nullptr);
    inner["message"] = err.message();
    nlohmann::ordered_json outer;
    outer["error"] = std::move(inner);
    return outer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return R"({"error":{"code":1}})";
  }
}

}  // namespace tosk_cli
