// The error a command gives back to a local client instead of a response: a
// snake_case code that programs decide on (the command line maps it to an exit
// code) and one English sentence for people. Plain value.
#pragma once

#include <string>
#include <string_view>

namespace tosk_daemon::cmd {

struct CmdErr {
  std::string message;
  std::string code;

  CmdErr(std::string_view code_text, std::string message_text)
      : message(std::move(message_text)), code(code_text) {}

  // "relay_failed": the relay dropped the operation without an answer.
  static CmdErr aborted(std::string_view operation);
  // "timeout": the relay did not answer within the wait.
  static CmdErr timeout(std::string_view operation);

  friend bool operator==(const CmdErr&, const CmdErr&) = default;
};

}  // namespace tosk_daemon::cmd
