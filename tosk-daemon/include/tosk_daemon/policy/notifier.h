// Wakes the tasks waiting for a change to one key (an approval token), and
// only those: with many waiters, a change must not wake them all. A waiter
// arms a wake-up first and then looks at the state it cares about, so a
// change made between its look and its wait still wakes it. Independent of
// the async runtime: the wake function decides how to resume (post to an
// executor, cancel a timer). Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tosk_daemon::policy {

class Notifier {
 public:
  using Wake = std::function<void()>;

  // Disarms on destruction. Must not outlive its Notifier.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)), id_(o.id_) {
      o.owner_ = nullptr;
    }
    Registration& operator=(Registration&& o) noexcept {
      if (this != &o) {
        reset();
        owner_ = o.owner_;
        key_ = std::move(o.key_);
        id_ = o.id_;
        o.owner_ = nullptr;
      }
      return *this;
    }
    ~Registration() { reset(); }
    // Disarms now; harmless when it already fired.
    void reset() {
      if (owner_) owner_->disarm(key_, id_);
      owner_ = nullptr;
    }

   private:
    friend class Notifier;
    Registration(Notifier* owner, std::string key, std::uint64_t id)
        : owner_(owner), key_(std::move(key)), id_(id) {}
    Notifier* owner_ = nullptr;
    std::string key_;
    std::uint64_t id_ = 0;
  };

  // Registers `wake` for the next notify(key); it runs at most once, on the
  // notifying thread, and must not block.
  [[nodiscard]] Registration arm(std::string key, Wake wake);

  // Runs every wake function armed for `key` once, with no lock held, and
  // disarms them. Wake-ups armed after this call starts wait for the next one.
  void notify(std::string_view key);

  // Wake functions armed, over every key.
  std::size_t armed() const;

 private:
  void disarm(const std::string& key, std::uint64_t id);

  mutable std::mutex mu_;
  std::uint64_t next_id_ = 1;
  std::size_t armed_ = 0;
  std::unordered_map<std::string, std::unordered_map<std::uint64_t, Wake>> waiters_;
};

}  // namespace tosk_daemon::policy
