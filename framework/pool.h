#pragma once
// Worker pools: a fixed task pool for asynchronous commands and a separate,
// growable pool for jobs that block (folder scans, dialogs). Jobs never throw out
// of a pool: an exception is caught and dropped, so callers catch their own.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace vornw::framework {

class TaskPool {
 public:
  // Starts `threads` detached workers (at least 1).
  explicit TaskPool(std::size_t threads);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues a job; jobs start in the order they were queued.
  void spawn(std::function<void()> job);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

class BlockingPool {
 public:
  // Keeps at most `max_threads` workers; idle workers end after `idle_ms`.
  explicit BlockingPool(std::size_t max_threads = 64, int idle_ms = 10000);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job, starting a new worker when every worker is busy and the limit
  // allows it.
  void spawn(std::function<void()> job);

#ifdef VORNW_TESTING
  // Workers alive now (for tests of the growth).
  std::size_t threads_for_testing() const;
#endif

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vornw::framework
