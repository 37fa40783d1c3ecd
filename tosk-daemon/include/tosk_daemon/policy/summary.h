// What an approval prompt shows a human: the command and everything it would
// act on (its target, a file's path), not just its name, so the approver sees
// what they approve. Pure.
#pragma once

#include <string>

#include "tosk_protocol/cmd.h"

namespace tosk_daemon::policy {

// The wire name, then the command's fields as compact JSON in declaration
// order: `file_send {"nick":"bob","path":"/home/me/report.pdf"}`. A sign-in
// token is shown as "<redacted>". Every
// control, C1 and bidirectional-override character is escaped, so an agent
// cannot forge or reorder what the terminal shows; a summary over 512 bytes
// keeps its head and its tail (where a file name sits) around an ellipsis.
std::string approval_summary(const tosk_protocol::cmd::Cmd& cmd);

}  // namespace tosk_daemon::policy
