/*
 * Carries the CLI's auth-required error through the shared protocol error type, recognised by its
 * code.
 */
#include "tosk_cli/cli_error.h"

#include "tosk_config/quote.h"
#include "tosk_ipc/call_error.h"

namespace tosk_cli {

tosk_protocol::Error CliError::to_error() const {
  return tosk_protocol::Error(std::string(cli_auth_required_code), message);
}

std::optional<CliError> CliError::find(const tosk_protocol::Error& e) {
  // An error with that code that also carries an IPC call error is not taken as the CLI's own. The
  // message comes from the innermost error.
  if (e.code() != cli_auth_required_code || tosk_ipc::IpcCallError::find(e)) return std::nullopt;
  return auth_required(e.innermost());
}

std::string CliError::debug() const { return "AuthRequired(" + tosk_config::quote(message) + ")"; }

}  // namespace tosk_cli
