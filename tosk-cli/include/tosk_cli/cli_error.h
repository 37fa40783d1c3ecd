// `CliError`: the one typed failure of the client's own calls to the
// relay's HTTPS interface — the call cannot be made for lack of credentials
// (no relay session token, no saved credential to bind the signing key).
// Every other failure of those calls is a plain error. It travels as an
// `Error` whose code no daemon or relay reply uses, and is found again
// through any context layers. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tosk_protocol/error.h"

namespace tosk_cli {

struct CliError {
  enum class Kind : std::uint8_t { AuthRequired };

  Kind kind = Kind::AuthRequired;
  // The display text, alone: the chain ends here.
  std::string message;

  static CliError auth_required(std::string message) { return {Kind::AuthRequired, std::move(message)}; }

  tosk_protocol::Error to_error() const;
  // The CliError carried by `e`, if any. A daemon refusal that happens to
  // carry the same code text is not one.
  static std::optional<CliError> find(const tosk_protocol::Error& e);

  // `AuthRequired("…")`.
  std::string debug() const;

  friend bool operator==(const CliError&, const CliError&) = default;
};

// The error code that marks a CliError inside an `Error`.
inline constexpr std::string_view cli_auth_required_code = "cli_auth_required";

}  // namespace tosk_cli
