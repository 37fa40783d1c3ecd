/*
 * Builds the two relay errors a command reports: an aborted operation as "relay_failed", an
 * unanswered one as "timeout".
 */
#include "tosk_daemon/cmd/cmd_err.h"

#include <fmt/format.h>

namespace tosk_daemon::cmd {

CmdErr CmdErr::aborted(std::string_view operation) {
  return CmdErr("relay_failed", fmt::format("relay aborted {}", operation));
}

CmdErr CmdErr::timeout(std::string_view operation) {
  return CmdErr("timeout", fmt::format("relay did not reply to {}", operation));
}

}  // namespace tosk_daemon::cmd
