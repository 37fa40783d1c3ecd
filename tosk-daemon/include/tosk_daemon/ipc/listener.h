// Binding the daemon's local socket: refuse when another daemon answers on the
// path, replace a stale socket file, keep the socket private to its user.
#pragma once

#include <memory>
#include <string>

#include "tosk_daemon/rt/asio.h"
#include "tosk_protocol/error.h"

namespace boost::asio::local {
class stream_protocol;
}

namespace tosk_daemon::ipc {

// An opaque listening socket; accept with `accept_one`.
class Listener {
 public:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  ~Listener();
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;

  Impl& impl() { return *impl_; }
  const std::string& path() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Binds `path` (a leading NUL names an abstract socket). Fails with
// "another tosk daemon is already running on {} (use `tosk shutdown` to stop
// it first)" when something answers there, or "bind unix socket: …". Missing
// folders above the socket are created 0700 and the socket file is made 0600,
// so only its user can connect.
tosk_protocol::Result<Listener> bind(rt::Executor ex, const std::string& path);

// Removes the socket file if it is still there.
tosk_protocol::Status cleanup_socket(const std::string& path);

}  // namespace tosk_daemon::ipc
