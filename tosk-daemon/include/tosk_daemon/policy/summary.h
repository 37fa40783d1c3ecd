// What an approval prompt shows a human: the command and everything it would
// act on (its target, a file's path), not just its name, so the approver sees
// what they approve. Pure.
#pragma once

#include <string>
#include <string_view>

#include "tosk_protocol/cmd.h"

namespace tosk_daemon::policy {

// The wire name, then the command's fields as compact JSON in declaration
// order: `file_send {"nick":"bob","path":"/home/me/report.pdf"}`. A sign-in
// token is shown as "<redacted>". Every
// control, C1 and bidirectional-override character is escaped, so an agent
// cannot forge or reorder what the terminal shows; a summary over 512 bytes
// keeps its head and its tail (where a file name sits) around an ellipsis.
std::string approval_summary(const tosk_protocol::cmd::Cmd& cmd);

// An agent label as a human sees it (the prompt notice, the pending list,
// refusals, the log): escaped like the summary, so a label cannot forge a
// line or reorder what follows it; one over 64 bytes keeps its head and its
// tail around an ellipsis. The policy keys on the label as declared.
std::string display_label(std::string_view label);

}  // namespace tosk_daemon::policy
