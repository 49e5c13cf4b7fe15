/*
 * Supplies monotonic time from the steady clock or, in a test build, from a function held in a
 * seam. The manual clock installs a function that reads its atomic tick count, so advance() moves
 * what monotonic_now() returns.
 */
#include "base/monotonic_clock.h"

#include <atomic>
#include <memory>
#include <utility>

#ifdef VORNW_TESTING
#include "base/test_seam.h"
#endif

namespace vornw {
namespace {

#ifdef VORNW_TESTING
TestSeam<std::function<MonotonicTime()>> monotonic_clock_seam;
#endif

}  // namespace

MonotonicTime monotonic_now() {
#ifdef VORNW_TESTING
  if (const auto clock = monotonic_clock_seam.get()) return (*clock)();
#endif
  return std::chrono::steady_clock::now();
}

#ifdef VORNW_TESTING
void set_monotonic_clock_for_testing(std::function<MonotonicTime()> clock) {
  // An empty function kept in the seam would count as a clock and throw when called.
  if (!clock) return monotonic_clock_seam.reset_for_testing();
  monotonic_clock_seam.set_for_testing(std::move(clock));
}

struct ManualMonotonicClockForTesting::State {
  // Starting at the real time keeps instants taken before installation comparable.
  std::atomic<std::chrono::steady_clock::rep> ticks{std::chrono::steady_clock::now().time_since_epoch().count()};
};

ManualMonotonicClockForTesting::ManualMonotonicClockForTesting() : state_(new State) {
  State* state = state_;
  set_monotonic_clock_for_testing(
      [state] { return MonotonicTime(std::chrono::steady_clock::duration(state->ticks.load())); });
}

ManualMonotonicClockForTesting::~ManualMonotonicClockForTesting() {
  // Cleared before the state is freed, so later calls use the steady clock; a clock set earlier
  // does not come back.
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
