// `tosk status`, `tosk snapshot` and `tosk shutdown`: the verbs that look
// after the daemon itself. `status` and `snapshot` start a daemon when none
// answers and complete their human form with a second request, which never
// makes them fail; `shutdown` never starts one. Blocking; print nothing.
#pragma once

#include "tosk_cli/ctx.h"
#include "tosk_cli/report/report.h"
#include "tosk_protocol/error.h"

namespace tosk_cli::status {

// Human: the status lines with "fingerprint: {}" second when `whoami`
// answers; json and binary: the status response alone.
tosk_protocol::Result<report::Report> run_status(ctx::Format format);

// "daemon shutdown requested" once the daemon answered, in every format;
// "no daemon running" when nothing can listen at the socket (no path, or
// the connect finds no file, a refusal, or a file where a folder should
// be). A daemon this user may not reach is an error, not "no daemon".
tosk_protocol::Result<report::Report> run_shutdown();

}  // namespace tosk_cli::status

namespace tosk_cli::snapshot {

// Human: the snapshot lines with "relay:   {}" second when `status`
// answers; another response fails with "unexpected snapshot response".
// json and binary: the response as it came, unchecked.
tosk_protocol::Result<report::Report> run(ctx::Format format);

}  // namespace tosk_cli::snapshot
