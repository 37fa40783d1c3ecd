// Signing this machine in with a pasted sign-in key: the key is redeemed at
// the relay on a thread of its own, the login it yields goes to the daemon
// (started when none answers), and the verb waits until the daemon reports
// the relay's verdict. Blocking; prints nothing.
//
// The key lives only in a wiped buffer and is wiped as soon as the relay has
// answered; it appears in no error. The redeemed token travels only inside
// the `login` command.
#pragma once

#include <chrono>

#include "tosk_cli/report/report.h"
#include "tosk_ipc/client.h"
#include "tosk_platform/signin.h"
#include "tosk_protocol/crypto/secret_text.h"
#include "tosk_protocol/error.h"

namespace tosk_cli::login {

inline constexpr std::chrono::seconds auth_limit{15};

// Redeems `key`, then `sign_in_redeemed`. A refused key fails with the
// relay's text before any daemon is contacted or started.
tosk_protocol::Result<report::Report> run_with_key(tosk_protocol::crypto::SecretText key,
                                                   std::chrono::nanoseconds limit = auth_limit);

// Hands `redeemed` to the daemon on one subscribed connection and waits up
// to `limit` for the verdict: the line "✓ signed in as {nick} ({class})",
// both from the relay and escaped. Errors: "connect to tosk daemon: …",
// "login: …" (a refusal keeps its code), "timed out waiting for the relay to
// confirm the sign-in", "signing in as {nick} failed: …".
tosk_protocol::Result<report::Report> sign_in_redeemed(tosk_platform::signin::Redeemed redeemed,
                                                       std::chrono::nanoseconds limit = auth_limit);

// Reads events on `client` (subscribed, keeping pushed frames, its `login`
// just answered) until an `Auth` verdict: authenticated is success, an
// `auth_error` is a failure with that text, a bare "not yet" keeps waiting.
// Of the events kept while `login` waited for its answer only those after
// the last "not yet" count: the daemon resets the state that way before it
// answers, so anything earlier was about an older sign-in. The end of the
// stream fails with "daemon closed connection before auth resolved"; the
// deadline passing is the reader's "timeout" error.
tosk_protocol::Status await_auth(tosk_ipc::IpcClient& client, tosk_ipc::Deadline deadline);

}  // namespace tosk_cli::login
