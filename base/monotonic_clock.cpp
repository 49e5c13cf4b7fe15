#include "base/monotonic_clock.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace vornw {
namespace {

#ifdef VORNW_TESTING
std::mutex monotonic_clock_mutex;
std::shared_ptr<const std::function<MonotonicTime()>> test_monotonic_clock;
#endif

}  // namespace

MonotonicTime monotonic_now() {
#ifdef VORNW_TESTING
  std::shared_ptr<const std::function<MonotonicTime()>> clock;
  {
    std::lock_guard lock(monotonic_clock_mutex);
    clock = test_monotonic_clock;
  }
  if (clock) return (*clock)();
#endif
  return std::chrono::steady_clock::now();
}

#ifdef VORNW_TESTING
void set_monotonic_clock_for_testing(std::function<MonotonicTime()> clock) {
  std::shared_ptr<const std::function<MonotonicTime()>> next;
  if (clock) next = std::make_shared<const std::function<MonotonicTime()>>(std::move(clock));
  std::lock_guard lock(monotonic_clock_mutex);
  test_monotonic_clock = std::move(next);
}

struct ManualMonotonicClockForTesting::State {
  std::atomic<std::chrono::steady_clock::rep> ticks{std::chrono::steady_clock::now().time_since_epoch().count()};
};

ManualMonotonicClockForTesting::ManualMonotonicClockForTesting() : state_(new State) {
  State* state = state_;
  set_monotonic_clock_for_testing(
      [state] { return MonotonicTime(std::chrono::steady_clock::duration(state->ticks.load())); });
}

ManualMonotonicClockForTesting::~ManualMonotonicClockForTesting() {
  set_monotonic_clock_for_testing(nullptr);
  delete state_;
}

void ManualMonotonicClockForTesting::advance(std::chrono::nanoseconds step) {
  state_->ticks.fetch_add(std::chrono::duration_cast<std::chrono::steady_clock::duration>(step).count());
}

MonotonicTime ManualMonotonicClockForTesting::now() const {
  return MonotonicTime(std::chrono::steady_clock::duration(state_->ticks.load()));
}
#endif

}  // namespace vornw
