#include "base/clock.h"

#include <memory>
#include <mutex>
#include <utility>

namespace vornw {
namespace {

std::mutex clock_mutex;
std::shared_ptr<const std::function<SystemTime()>> test_clock;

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

}  // namespace vornw
