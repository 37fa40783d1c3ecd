// What a bare `tosk` shows: the nick, flux, focus, rooms and the newest
// board threads from the daemon (started when none runs), or four offline
// lines when it cannot be reached. A daemon that cannot be reached never
// makes it fail. Blocking; prints nothing.
#pragma once

#include <string>
#include <vector>

#include "tosk_cli/ctx.h"
#include "tosk_cli/report/report.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/response.h"

namespace tosk_cli::dashboard {

struct Online {
  tosk_protocol::CmdResponse status;
  tosk_protocol::CmdResponse rooms;
  // Display lines of at most three threads; empty when the board did not
  // answer in time.
  std::vector<std::string> board;
};

// `status`, the room list and `bbs_list` {limit 3}, one connection each. The
// board gets 2 s: its answer only decorates the view.
tosk_protocol::Result<Online> fetch_online();

// Human: the online lines; json and binary: the status response alone; the
// offline lines in every format when `fetch_online` failed.
tosk_protocol::Result<report::Report> run(ctx::Format format);

}  // namespace tosk_cli::dashboard
