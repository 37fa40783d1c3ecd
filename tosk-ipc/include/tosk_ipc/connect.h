// Opening a stream connection to a local socket.
#pragma once

#include <string>

#include "tosk_protocol/error.h"

namespace tosk_ipc {

// A connected descriptor (close-on-exec) the caller owns; a leading NUL in
// `path` names an abstract socket. Fails with the address error or
// "connect_failed" and the system's reason.
tosk_protocol::Result<int> connect_unix(const std::string& path);

}  // namespace tosk_ipc
