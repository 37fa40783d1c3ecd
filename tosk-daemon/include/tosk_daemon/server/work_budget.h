// How much work one connection may have outstanding in tasks of their own:
// a few waiting `recv`s and a few approval waits. When a kind is full the
// connection's reader waits for a place before it reads the next request, so
// a client that sends without reading holds a bounded amount of memory.
//
// The reader (one task) reserves; the tasks release from any thread.
#pragma once

#include <cstddef>
#include <memory>

#include "tosk_daemon/rt/asio.h"

namespace tosk_daemon::server {

class WorkBudget {
 public:
  enum class Kind { waiting_recv, approval };
  // One waiting `recv` is all the command line uses.
  static constexpr std::size_t max_waiting_recvs = 4;
  static constexpr std::size_t max_approvals = 16;

  explicit WorkBudget(rt::Executor ex);
  ~WorkBudget();
  WorkBudget(const WorkBudget&) = delete;
  WorkBudget& operator=(const WorkBudget&) = delete;

  // Takes a place of `kind`, waiting for one to be released when all are
  // taken. One reserver at a time.
  rt::Task<void> reserve(Kind kind);
  // Gives a place back and wakes the reserver. Call once per reserve, from
  // a running task (never from a destructor during teardown).
  void release(Kind kind);
  std::size_t in_use(Kind kind) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tosk_daemon::server
