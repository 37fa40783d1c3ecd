// The daemon's claim on its home folder: an exclusive `flock` on
// "daemon.lock" inside it, held for the daemon's life. Two daemons on one
// home would append to the same inbox logs and race on every file; the
// second is refused instead. The kernel drops the lock when the process ends,
// however it ends, so a crash never leaves the home claimed. The holder
// writes its process and socket into the file (home_holder.h), so the
// refusal can name them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tosk_config/env.h"
#include "tosk_daemon/daemon/home_holder.h"
#include "tosk_protocol/error.h"

namespace tosk_daemon {

inline constexpr std::string_view home_lock_file_name = "daemon.lock";

class HomeLock {
 public:
  // Creates the home folder (0700) when missing, then takes the lock without
  // waiting and records this process and `socket`, the path it will listen
  // on (a failed write is logged; the lock holds all the same). Fails with
  // `home_taken_text` (code "internal") while another process holds it,
  // filling `*holder` when given with what was seen of that process, or
  // with "lock home folder: …" when the file cannot be opened or locked.
  static tosk_protocol::Result<HomeLock> take(const tosk_config::Env& env,
                                              const std::optional<std::string>& socket = std::nullopt,
                                              HomeHolder* holder = nullptr);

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
