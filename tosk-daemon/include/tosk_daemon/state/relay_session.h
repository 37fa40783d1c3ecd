// A way to end the relay connection in use from outside the relay link: after
// a sign-out the link must not stay identified as the old user, so the link
// is closed and dials again with whatever sign-in is left.
//
// Thread-safe: one mutex, held while the closer is installed, removed or run.
// Closing a reader is safe from any thread, and the link removes its closer
// before the reader it points at goes away.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace tosk_daemon::state::relay_session {

class SessionEnd {
 public:
  // The link's connection is up; `close` ends it.
  void install(std::function<void()> close) {
    std::lock_guard lock(mu_);
    close_ = std::move(close);
  }
  // The connection is over; nothing to close any more.
  void clear() {
    std::lock_guard lock(mu_);
    close_ = nullptr;
  }
  // Closes the connection in use; false when there is none.
  bool end_now() {
    std::lock_guard lock(mu_);
    if (!close_) return false;
    close_();
    return true;
  }

 private:
  std::mutex mu_;
  std::function<void()> close_;  // guarded by mu_
};

}  // namespace tosk_daemon::state::relay_session
