// The supervised set of long-lived daemon tasks. Each task runs on its own
// strand. A task that can end says whether its end matters (`TaskKind`); the
// supervisor turns a critical end, an escaped exception or a cancellation into
// the shutdown signal, then aborts the rest. Tasks are never restarted.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "tosk_rt/asio.h"
#include "tosk_rt/latch.h"

namespace tosk_rt {

struct TaskKind {
  enum class End { critical, one_shot };
  End end = End::one_shot;
  std::string_view name;
  static TaskKind critical(std::string_view n) { return {End::critical, n}; }
  static TaskKind one_shot(std::string_view n) { return {End::one_shot, n}; }
};

class TaskSet {
 public:
  explicit TaskSet(Executor ex);
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // A task that may end and report its kind.
  void spawn(Task<TaskKind> body);
  // A task that never ends by itself; if it does, that counts as critical.
  void spawn_forever(std::string_view name, Task<void> body);

  // Waits for task ends until one stops the daemon (or none remain); fires
  // `shutdown` on a critical end, an exception or a cancellation; then
  // aborts every task still running.
  Task<void> supervise(Latch& shutdown);

  // Cancels every running task (terminal cancellation on its strand).
  void abort_all();

 private:
  enum class Outcome { one_shot, critical, panic, cancelled };
  struct Ended {
    Outcome outcome;
    std::string_view name;
  };
  struct Running;

  void start(std::string_view name, Task<TaskKind> body);

  // Shared with the completion handlers, which may outlive the set.
  struct State {
    explicit State(Executor ex) : ended(ex, 64) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code, Ended)> ended;
    std::mutex mu;
    std::vector<std::shared_ptr<Running>> running;
    std::size_t live = 0;
  };

  Executor ex_;
  std::shared_ptr<State> st_;
};

}  // namespace tosk_rt
