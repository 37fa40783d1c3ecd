// The daemon's claim on its home folder: an exclusive `flock` on
// "daemon.lock" inside it, held for the daemon's life. Two daemons on one
// home would append to the same inbox logs and race on every file; the
// second is refused instead. The kernel drops the lock when the process ends,
// however it ends, so a crash never leaves the home claimed.
#pragma once

#include <filesystem>

#include "tosk_config/env.h"
#include "tosk_protocol/error.h"

namespace tosk_daemon {

inline constexpr std::string_view home_lock_file_name = "daemon.lock";

class HomeLock {
 public:
  // Creates the home folder (0700) when missing, then takes the lock without
  // waiting. Fails with "another tosk daemon is already using {home} (use
  // `tosk shutdown` to stop it first)" while another process holds it, or
  // with "lock home folder: …" when the file cannot be opened or locked.
  static tosk_protocol::Result<HomeLock> take(const tosk_config::Env& env);

  HomeLock(HomeLock&& o) noexcept;
  HomeLock& operator=(HomeLock&& o) noexcept;
  HomeLock(const HomeLock&) = delete;
  HomeLock& operator=(const HomeLock&) = delete;
  // Releases the lock; the file stays (removing it would let a third
  // process lock a fresh file while a second still holds the old one).
  ~HomeLock();

 private:
  explicit HomeLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tosk_daemon
