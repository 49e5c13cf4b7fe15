/*
 * Runs queued jobs on detached threads that share ownership of the queue state, so the state
 * outlives the pool object and nothing joins the workers. The task pool keeps a fixed set of
 * workers, while the blocking pool adds and retires them with the load.
 */
#include "framework/pool.h"

#include <chrono>
#include <thread>

namespace vornw::framework {

struct TaskPool::Shared {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
};

TaskPool::TaskPool(std::size_t threads) : shared_(std::make_shared<Shared>()) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) {
    std::thread([s = shared_] {
      for (;;) {
        std::function<void()> job;
        {
          // The lock ends with this block, so a running job may itself call spawn.
          std::unique_lock lock(s->mutex);
          s->cv.wait(lock, [&] { return !s->jobs.empty(); });
          job = std::move(s->jobs.front());
          s->jobs.pop_front();
        }
        try {
          job();
        } catch (...) {
        }
      }
    }).detach();
  }
}

void TaskPool::spawn(std::function<void()> job) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->jobs.push_back(std::move(job));
  }
  shared_->cv.notify_one();
}

struct BlockingPool::Shared {
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t max_threads;
  int idle_ms;
};

BlockingPool::BlockingPool(std::size_t max_threads, int idle_ms) : shared_(std::make_shared<Shared>()) {
  shared_->max_threads = max_threads == 0 ? 1 : max_threads;
  shared_->idle_ms = idle_ms;
}

void BlockingPool::spawn(std::function<void()> job) {
  auto s = shared_;
  std::unique_lock lock(s->mutex);
  s->jobs.push_back(std::move(job));
  // The new job is already counted: with one idle worker and two waiting jobs, 1 >= 2 fails and a
  // thread is added, limit permitting.
  if (s->idle >= s->jobs.size() || s->threads >= s->max_threads) {
    lock.unlock();
    s->cv.notify_one();
    return;
  }
  ++s->threads;
  lock.unlock();
  std::thread([s] {
    std::unique_lock lock(s->mutex);
    for (;;) {
      ++s->idle;
      bool woke = s->cv.wait_for(lock, std::chrono::milliseconds(s->idle_ms), [&] { return !s->jobs.empty(); });
      --s->idle;
      // wait_for returns the predicate's value, so a job that arrives right at the timeout is
      // still run.
      if (!woke) {
        --s->threads;
        return;
      }
      auto job = std::move(s->jobs.front());
      s->jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
      }
      // Frees the job's captures before locking again, so a destructor among them that calls spawn
      // cannot deadlock.
      job = nullptr;
      lock.lock();
    }
  }).detach();
}

#ifdef VORNW_TESTING
std::size_t BlockingPool::threads_for_testing() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}
#endif

}  // namespace vornw::framework
