// Services that other parts of the daemon plug into the state once they are
// built: the relay's HTTPS quiet-settings client and the agent-host file
// synchronisation. Until one is installed its users report that it is
// missing (quiet settings) or do nothing (host sync).
//
// Implementations run their blocking work off the I/O threads and are
// called from any thread.
#pragma once

#include <string>
#include <vector>

#include "tosk_daemon/rt/asio.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/records_quiet.h"

namespace tosk_daemon::state::hooks {

// The door policy the relay keeps per nick, over its HTTPS interface.
// `relay_url` is the URL the daemon dialled (the client derives its HTTPS
// base from it), so the bearer token only ever goes to that relay.
class QuietSettingsClient {
 public:
  virtual ~QuietSettingsClient() = default;
  virtual rt::Task<tosk_protocol::Result<std::vector<tosk_protocol::NickQuiet>>> get(std::string relay_url,
                                                                                     std::string token) = 0;
  virtual rt::Task<tosk_protocol::Status> set(std::string relay_url, std::string token, std::string nick,
                                              std::string axis, std::string value) = 0;
};

// Brings the agent-host files in line with the settings; started, not awaited.
class AgentHostSync {
 public:
  virtual ~AgentHostSync() = default;
  virtual void start() = 0;
};

}  // namespace tosk_daemon::state::hooks
