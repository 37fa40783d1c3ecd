// Progress of signing in to the relay: the status clients see, and the count
// of identify requests sent and not yet answered, so that only the answer to
// the most recent identify moves the status.
//
// Thread-safe: the status sits behind its own mutex (held for one copy or one
// change); the count changes only by atomic read-modify-write steps, so the
// relay link and the effect applier can move it from different tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <variant>

namespace tosk_daemon::state {

namespace types {

namespace auth_status {
// Nothing tried yet: the value at start.
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
// An identify was sent and is not answered.
struct InProgress {
  friend bool operator==(const InProgress&, const InProgress&) = default;
};
// The relay accepted the identify for this nick.
struct Authenticated {
  std::string nick;
  friend bool operator==(const Authenticated&, const Authenticated&) = default;
};
// The relay refused it, or there is nothing to identify with.
struct Failed {
  std::string reason;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace auth_status

using AuthStatus = std::variant<auth_status::Idle, auth_status::InProgress,
                                auth_status::Authenticated, auth_status::Failed>;

}  // namespace types

namespace auth {

using types::AuthStatus;

// The reason shown after `tosk logout`, and when there is nothing to sign in with.
inline constexpr std::string_view signed_out_reason = "signed out — run `tosk login`";
inline constexpr std::string_view not_signed_in_reason = "not signed in — run `tosk login`";

class AuthFlow {
 public:
  void begin() { set_status(types::auth_status::InProgress{}); }
  void set_status(AuthStatus s) {
    std::lock_guard lock(mu_);
    status_ = std::move(s);
  }
  void set_failed(std::string reason) { set_status(types::auth_status::Failed{std::move(reason)}); }
  AuthStatus status() const {
    std::lock_guard lock(mu_);
    return status_;
  }

  // One more identify is on its way to the relay.
  void note_identify_sent() { outstanding_.fetch_add(1, std::memory_order_acq_rel); }
  // Lowers the count by one unless it is 0; returns the count before.
  std::uint64_t take_identify_answer();
  // `take_identify_answer`; true when the count was exactly 1, i.e. this
  // answer belongs to the most recent identify.
  bool take_pending_hello() { return take_identify_answer() == 1; }
  // A new relay connection: nothing sent on the old one will be answered.
  void reset_for_new_connection() {
    outstanding_.store(0, std::memory_order_release);
    hellos_.store(0, std::memory_order_release);
  }
  // One more hello is on its way to the relay.
  void note_hello_sent() { hellos_.fetch_add(1, std::memory_order_acq_rel); }
  // True when a hello was waiting for this acknowledgement (and counts it
  // answered); false for one nobody asked for.
  bool take_hello_ack();
  // Lowers the count by `n`, not below 0 (identifies thrown away unsent).
  void discard_outstanding_identifies(std::uint64_t n);
  std::uint64_t outstanding() const { return outstanding_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mu_;
  AuthStatus status_ = types::auth_status::Idle{};
  std::atomic<std::uint64_t> outstanding_{0};
  std::atomic<std::uint64_t> hellos_{0};  // hellos sent and not acknowledged
};

}  // namespace auth
}  // namespace tosk_daemon::state
