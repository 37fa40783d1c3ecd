// Opening a stream connection to a local socket.
#pragma once

#include <optional>
#include <string>

#include "tosk_protocol/error.h"

namespace tosk_ipc {

// A connected descriptor (close-on-exec) the caller owns; a leading NUL in
// `path` names an abstract socket. Fails with the address error, or with the
// system's reason and its error number (`connect_errno`).
tosk_protocol::Result<int> connect_unix(const std::string& path);

// The system error number of a failed `connect_unix`, through any context
// layers; none for every other error. Callers tell "nothing listens there"
// from "not allowed to reach it" by it.
std::optional<int> connect_errno(const tosk_protocol::Error& e);

}  // namespace tosk_ipc
