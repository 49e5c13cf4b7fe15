#include "framework/serial.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "framework/pool.h"

namespace vornw::framework {

// A task pool of one worker keeps the order; the count of jobs not yet ended
// lets the exit wait for them.
struct SerialWorker::Shared {
  TaskPool pool{1};
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t unfinished = 0;
};

SerialWorker::SerialWorker() : shared_(std::make_shared<Shared>()) {}

void SerialWorker::post(std::function<void()> job) {
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->unfinished;
  }
  shared_->pool.spawn([shared = shared_, job = std::move(job)] {
    struct Done {
      Shared& s;
      ~Done() {
        std::lock_guard lock(s.mutex);
        if (--s.unfinished == 0) s.idle.notify_all();
      }
    } done{*shared};
    job();
  });
}

bool SerialWorker::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  return shared_->idle.wait_for(lock, limit, [&] { return shared_->unfinished == 0; });
}

}  // namespace vornw::framework
