#include "framework/serial.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vornw::framework {

struct SerialWorker::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<std::function<void()>> jobs;
  bool started = false;
  bool busy = false;

  void loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return !jobs.empty(); });
      auto job = std::move(jobs.front());
      jobs.pop_front();
      busy = true;
      lock.unlock();
      try {
        job();
      } catch (...) {
      }
      job = nullptr;
      lock.lock();
      busy = false;
      if (jobs.empty()) idle.notify_all();
    }
  }
};

SerialWorker::SerialWorker() : shared_(std::make_shared<Shared>()) {}

void SerialWorker::post(std::function<void()> job) {
  std::lock_guard lock(shared_->mutex);
  shared_->jobs.push_back(std::move(job));
  if (!shared_->started) {
    shared_->started = true;
    std::thread([shared = shared_] { shared->loop(); }).detach();
  }
  shared_->wake.notify_one();
}

bool SerialWorker::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  return shared_->idle.wait_for(lock, limit, [&] { return shared_->jobs.empty() && !shared_->busy; });
}

}  // namespace vornw::framework
