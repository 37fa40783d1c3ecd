// `tosk logout`: signs the daemon out (starting it when none answers), then
// removes the stored relay login. Blocking; prints nothing.
#pragma once

#include "tosk_cli/report/report.h"
#include "tosk_protocol/error.h"

namespace tosk_cli::login {

// "signed out" once the daemon answered `logout`, whatever it answered;
// credentials.dat is removed only then. Errors: "connect to tosk daemon: …",
// "logout: …" (a refusal keeps its code), and the file stays.
tosk_protocol::Result<report::Report> logout();

}  // namespace tosk_cli::login
