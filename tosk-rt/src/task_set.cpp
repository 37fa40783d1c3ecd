/*
 * Each started task gets its own strand and cancellation signal, is kept in the shared running
 * list and counted in live. Its completion handler sorts the end into one-shot, critical, panic,
 * or cancelled when the exception is operation_aborted, drops the task from the list and queues
 * the end on the channel. supervise takes ends one at a time, lowering live for each, and on any
 * end but a one-shot fires the latch and cancels the rest.
 */
#include "tosk_rt/task_set.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

#include "tosk_protocol/log.h"

namespace tosk_rt {

namespace log = tosk_protocol::log;

struct TaskSet::Running {
  explicit Running(Executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<Executor> strand;
  asio::cancellation_signal cancel;
};

TaskSet::TaskSet(Executor ex) : ex_(ex), st_(std::make_shared<State>(ex)) {}

TaskSet::~TaskSet() { abort_all(); }

void TaskSet::spawn(Task<TaskKind> body) { start("", std::move(body)); }

namespace {
Task<TaskKind> forever(std::string_view name, Task<void> body) {
  co_await std::move(body);
  co_return TaskKind::critical(name);
}
}  // namespace

void TaskSet::spawn_forever(std::string_view name, Task<void> body) {
  start(name, forever(name, std::move(body)));
}

void TaskSet::start(std::string_view name, Task<TaskKind> body) {
  auto run = std::make_shared<Running>(ex_);
  {
    std::lock_guard lock(st_->mu);
    st_->running.push_back(run);
    ++st_->live;
  }
  asio::co_spawn(
      run->strand, std::move(body),
      asio::bind_cancellation_slot(
          run->cancel.slot(), [st = st_, run, name](std::exception_ptr e, TaskKind kind) {
            // A name the task reports wins over the spawn name; spawn passes an empty one, so such
            // a task is named only by what it returns.
            Ended end{Outcome::one_shot, kind.name.empty() ? name : kind.name};
            if (e) {
              end.outcome = Outcome::panic;
              try {
                std::rethrow_exception(e);
              } catch (const boost::system::system_error& se) {
                if (se.code() == asio::error::operation_aborted) end.outcome = Outcome::cancelled;
              } catch (...) {
              }
            } else if (kind.end == TaskKind::End::critical) {
              end.outcome = Outcome::critical;
            }
            {
              std::lock_guard lock(st->mu);
              std::erase(st->running, run);
            }
            // Sends without waiting; the channel holds up to 64 ends that supervise has not yet
            // taken.
            st->ended.try_send(boost::system::error_code{}, end);
          }));
}

void TaskSet::abort_all() {
  std::vector<std::shared_ptr<Running>> copy;
  {
    std::lock_guard lock(st_->mu);
    // Copied so the cancellations below are dispatched without holding the lock that a finishing
    // task's handler also takes.
    copy = st_->running;
  }
  for (auto& r : copy) {
    // The signal is emitted on the task's own strand, so it never runs beside the task's use of
    // its slot.
    asio::dispatch(r->strand, [r] { r->cancel.emit(asio::cancellation_type::terminal); });
  }
}

Task<void> TaskSet::supervise(Latch& shutdown) {
  for (;;) {
    {
      std::lock_guard lock(st_->mu);
      // With no tasks left, or none ever started, there is no end left to wait for.
      if (st_->live == 0) co_return;
    }
    auto [ec, end] = co_await st_->ended.async_receive(use_tuple);
    if (ec) co_return;
    {
      std::lock_guard lock(st_->mu);
      --st_->live;
    }
    switch (end.outcome) {
      case Outcome::one_shot:
        log::debug("one-shot daemon task completed", {{"task", end.name}});
        continue;
      case Outcome::critical:
        log::error("critical daemon task exited; shutting down",
                   {{"fault", "invariant"}, {"task", end.name}});
        break;
      case Outcome::panic:
        log::error("a daemon task panicked; shutting down", {{"fault", "invariant"}});
        break;
      case Outcome::cancelled:
        log::info("a daemon task was cancelled; exiting supervisor loop");
        break;
    }
    // Every outcome but one-shot, a cancellation included, stops the daemon: the latch fires
    // first, then each task still running is cancelled.
    shutdown.trigger();
    abort_all();
    co_return;
  }
}

}  // namespace tosk_rt
