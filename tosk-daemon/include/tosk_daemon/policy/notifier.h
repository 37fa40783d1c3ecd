// Wakes every task waiting for "something changed" at once. A waiter arms a
// wake-up first and then looks at the state it cares about, so a change made
// between its look and its wait still wakes it. Independent of the async
// runtime: the wake function decides how to resume (post to an executor,
// cancel a timer). Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace tosk_daemon::policy {

class Notifier {
 public:
  using Wake = std::function<void()>;

  // Disarms on destruction. Must not outlive its Notifier.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : owner_(o.owner_), id_(o.id_) { o.owner_ = nullptr; }
    Registration& operator=(Registration&& o) noexcept {
      if (this != &o) {
        reset();
        owner_ = o.owner_;
        id_ = o.id_;
        o.owner_ = nullptr;
      }
      return *this;
    }
    ~Registration() { reset(); }
    // Disarms now; harmless when it already fired.
    void reset() {
      if (owner_) owner_->disarm(id_);
      owner_ = nullptr;
    }

   private:
    friend class Notifier;
    Registration(Notifier* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    Notifier* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Registers `wake` for the next notify_waiters(); it runs at most once, on
  // the notifying thread, and must not block.
  [[nodiscard]] Registration arm(Wake wake);

  // Runs every armed wake function once, with no lock held, and disarms them.
  // Wake-ups armed after this call starts wait for the next one.
  void notify_waiters();

  std::size_t armed() const;

 private:
  void disarm(std::uint64_t id);

  mutable std::mutex mu_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, Wake> waiters_;
};

}  // namespace tosk_daemon::policy
