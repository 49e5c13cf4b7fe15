#include "base/clock.h"

#include <memory>
#include <mutex>
#include <utility>

namespace vornw {
namespace {

std::mutex clock_mutex;
std::shared_ptr<const std::function<SystemTime()>> test_clock;
std::shared_ptr<const std::function<SteadyTime()>> test_steady_clock;

}  // namespace

SystemTime now() {
  std::shared_ptr<const std::function<SystemTime()>> clock;
  {
    std::lock_guard lock(clock_mutex);
    clock = test_clock;
  }
  if (clock) return (*clock)();
  return std::chrono::system_clock::now();
}

void set_clock_for_testing(std::function<SystemTime()> clock) {
  std::shared_ptr<const std::function<SystemTime()>> next;
  if (clock) next = std::make_shared<const std::function<SystemTime()>>(std::move(clock));
  std::lock_guard lock(clock_mutex);
  test_clock = std::move(next);
}

SteadyTime steady_now() {
  std::shared_ptr<const std::function<SteadyTime()>> clock;
  {
    std::lock_guard lock(clock_mutex);
    clock = test_steady_clock;
  }
  if (clock) return (*clock)();
  return std::chrono::steady_clock::now();
}

void set_steady_clock_for_testing(std::function<SteadyTime()> clock) {
  std::shared_ptr<const std::function<SteadyTime()>> next;
  if (clock) next = std::make_shared<const std::function<SteadyTime()>>(std::move(clock));
  std::lock_guard lock(clock_mutex);
  test_steady_clock = std::move(next);
}

}  // namespace vornw
