/*
 * Checks the fields each CmdErr constructor sets: the plain one keeps code and message as given,
 * while aborted and timeout fix the code and append the command name to a fixed phrase, even when
 * that name is empty.
 */
#include "tosk_daemon/cmd/cmd_err.h"

#include <gtest/gtest.h>

namespace tosk_daemon::cmd {
namespace {

TEST(CmdErr, Constructors) {
  struct Case {
    CmdErr err;
    std::string_view code;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {CmdErr("no_nick", "no local nick set"), "no_nick", "no local nick set"},
      {CmdErr::aborted("Whois"), "relay_failed", "relay aborted Whois"},
      {CmdErr::timeout("Whois"), "timeout", "relay did not reply to Whois"},
      {CmdErr::timeout(""), "timeout", "relay did not reply to "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.code, c.code);
    EXPECT_EQ(c.err.message, c.message);
  }
}

}  // namespace
}  // namespace tosk_daemon::cmd
