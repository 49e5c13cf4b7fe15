#include "base/clock.h"

#include <memory>
#include <mutex>
#include <utility>

namespace vornw {
namespace {

#ifdef VORNW_TESTING
std::mutex clock_mutex;
std::shared_ptr<const std::function<SystemTime()>> test_clock;
#endif

}  // namespace

SystemTime now() {
#ifdef VORNW_TESTING
  std::shared_ptr<const std::function<SystemTime()>> clock;
  {
    std::lock_guard lock(clock_mutex);
    clock = test_clock;
  }
  if (clock) return (*clock)();
#endif
  return std::chrono::system_clock::now();
}

#ifdef VORNW_TESTING
void set_clock_for_testing(std::function<SystemTime()> clock) {
  std::shared_ptr<const std::function<SystemTime()>> next;
  if (clock) next = std::make_shared<const std::function<SystemTime()>>(std::move(clock));
  std::lock_guard lock(clock_mutex);
  test_clock = std::move(next);
}
#endif

}  // namespace vornw
