// Binding the daemon's local socket: refuse when another daemon answers on the
// path, replace a stale socket file (never any other kind of file), keep the
// socket private to its user, and remove only the file this daemon bound.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tosk_daemon/rt/asio.h"
#include "tosk_protocol/error.h"

namespace boost::asio::local {
class stream_protocol;
}

namespace tosk_daemon::ipc {

// The socket file as bound. Its device and inode tell it apart from a file
// another daemon bound at the same path after this one's was removed.
struct SocketFile {
  std::string path;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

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
  const SocketFile& file() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Whether something accepts a connection on `path` now.
bool daemon_answers(const std::string& path);
// "another tosk daemon is already running on {path} (use `tosk shutdown` to
// stop it first)".
std::string daemon_running_text(const std::string& path);

// Binds `path` (a leading NUL names an abstract socket). Fails with
// "another tosk daemon is already running on {} (use `tosk shutdown` to stop
// it first)" when something answers there, with "refusing to replace {}: it
// is not a socket …" when a file of another type is in the way (it is left
// alone), or with "bind unix socket: …". A socket file nobody answers on is
// stale and replaced. Missing folders above the socket are created 0700 and
// the socket file is made 0600, so only its user can connect.
tosk_protocol::Result<Listener> bind(rt::Executor ex, const std::string& path);

// Removes the socket file while it is still the one bound (same device and
// inode); a missing or replaced file is left alone, as is an abstract name.
tosk_protocol::Status cleanup_socket(const SocketFile& file);

}  // namespace tosk_daemon::ipc
