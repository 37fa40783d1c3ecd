// A one-shot reply: one sender delivers at most one value to one waiting
// receiver. A sender dropped without sending ends the wait empty. Thread-safe.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "tosk_rt/asio.h"

namespace tosk_rt {

template <class T>
class Oneshot {
  using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Chan> c) : c_(std::move(c)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        drop();
        c_ = std::move(o.c_);
      }
      return *this;
    }
    ~Sender() { drop(); }
    // False when the value could not be delivered (already sent, or nobody waits).
    bool send(T v) {
      if (!c_) return false;
      const bool ok = c_->try_send(boost::system::error_code{}, std::move(v));
      c_.reset();
      return ok;
    }
    explicit operator bool() const { return static_cast<bool>(c_); }

   private:
    void drop() {
      if (c_) c_->close();
      c_.reset();
    }
    std::shared_ptr<Chan> c_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Chan> c) : c_(std::move(c)) {}
    // The value, or nothing when the sender went away without one.
    Task<std::optional<T>> recv() {
      auto [ec, v] = co_await c_->async_receive(use_tuple);
      if (ec) co_return std::nullopt;
      co_return std::optional<T>(std::move(v));
    }

    enum class Poll { empty, value, gone };
    // Without waiting: a value sent, the sender gone without one, or neither.
    Poll poll() {
      bool got = false;
      (void)c_->try_receive([&got](boost::system::error_code, T) { got = true; });
      if (got) return Poll::value;
      return c_->is_open() ? Poll::empty : Poll::gone;
    }

   private:
    std::shared_ptr<Chan> c_;
  };

  static std::pair<Sender, Receiver> make(Executor ex) {
    auto c = std::make_shared<Chan>(std::move(ex), 1);
    return {Sender(c), Receiver(c)};
  }
};

}  // namespace tosk_rt
