// Where the daemon's Unix socket lives, and the address rules for connecting
// to a path (a leading NUL byte names an abstract socket). Thread-safe.
#pragma once

#include <string>
#include <sys/socket.h>
#include <sys/un.h>

#include "tosk_ipc/env.h"
#include "tosk_protocol/error.h"

namespace tosk_ipc {

// TOSK_SOCKET, else TOSK_HOME/cache/daemon.sock, else XDG_RUNTIME_DIR/tosk.sock,
// else <XDG_CACHE_HOME or HOME/.cache>/tosk/daemon.sock (creating the cache
// folder 0700). Empty values count as unset. Fails with "no cache dir".
tosk_protocol::Result<std::string> default_socket_path(const EnvLookup& env = process_env);

// A socket address, and the open folder it goes through when it names one
// (closed with it): bind and connect only while it lives. Move-only.
struct UnixAddress {
  UnixAddress() = default;
  UnixAddress(UnixAddress&& o) noexcept;
  UnixAddress& operator=(UnixAddress&& o) noexcept;
  ~UnixAddress();

  sockaddr_un addr{};
  socklen_t len = 0;
  int folder_fd = -1;  // owned; -1 when the address is the path itself
};

// Builds the socket address for `path`: abstract names (leading NUL) up to
// 108 bytes with the NUL, file paths up to 107 bytes without NUL bytes. A
// longer file path (a deep home folder) is reached through its folder:
// "/proc/self/fd/N/<name>" over a handle on that folder, so only its last
// part must fit. Fails when the folder cannot be opened.
tosk_protocol::Result<UnixAddress> unix_address(const std::string& path);

// The text shown for a path (an abstract name shows its NUL as "@").
std::string display_path(const std::string& path);

}  // namespace tosk_ipc
