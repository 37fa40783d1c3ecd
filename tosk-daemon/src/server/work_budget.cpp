#include "tosk_daemon/server/work_budget.h"

#include <array>
#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace tosk_daemon::server {

using Wakeup = rt::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct WorkBudget::Impl {
  explicit Impl(rt::Executor ex) : freed(std::move(ex), 1) {}
  std::array<std::atomic<std::size_t>, 2> used{};
  // Holds at most one wake-up: a release while the reserver is not waiting
  // is found by its next look.
  Wakeup freed;
};

namespace {

std::size_t limit_of(WorkBudget::Kind kind) {
  return kind == WorkBudget::Kind::waiting_recv ? WorkBudget::max_waiting_recvs : WorkBudget::max_approvals;
}

}  // namespace

WorkBudget::WorkBudget(rt::Executor ex) : impl_(std::make_unique<Impl>(std::move(ex))) {}
WorkBudget::~WorkBudget() = default;

rt::Task<void> WorkBudget::reserve(Kind kind) {
  auto& used = impl_->used[static_cast<std::size_t>(kind)];
  for (;;) {
    // Only the reserver adds, so a look below the limit cannot go stale.
    if (used.load() < limit_of(kind)) {
      ++used;
      co_return;
    }
    // A stale wake-up only costs one more look.
    (void)co_await impl_->freed.async_receive(rt::use_tuple);
  }
}

void WorkBudget::release(Kind kind) {
  --impl_->used[static_cast<std::size_t>(kind)];
  (void)impl_->freed.try_send(boost::system::error_code{});
}

std::size_t WorkBudget::in_use(Kind kind) const { return impl_->used[static_cast<std::size_t>(kind)].load(); }

}  // namespace tosk_daemon::server
