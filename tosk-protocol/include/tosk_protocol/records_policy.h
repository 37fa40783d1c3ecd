// One command waiting for a human's approval, as clients list it. Plain value.
#pragma once

#include <string>

#include "tosk_protocol/codec/codec.h"

namespace tosk_protocol {

struct PolicyPrompt {
  std::string token;        // "p1", "p2", ...: what approve and deny name
  std::string agent_label;  // "caller" when the caller declared none
  std::string capability;   // e.g. "send.dm"
  std::string summary;      // one line: what the command would do

  static constexpr auto fields() {
    return std::tuple{Field{"token", &PolicyPrompt::token},
                      Field{"agent_label", &PolicyPrompt::agent_label},
                      Field{"capability", &PolicyPrompt::capability},
                      Field{"summary", &PolicyPrompt::summary}};
  }
  friend bool operator==(const PolicyPrompt&, const PolicyPrompt&) = default;
};

}  // namespace tosk_protocol
