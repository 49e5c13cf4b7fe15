#pragma once
// The monotonic clock, replaceable in tests (time limits, throttles, caches).
#include <chrono>
#include <functional>

namespace vornw {

using MonotonicTime = std::chrono::steady_clock::time_point;

// The current monotonic instant (the steady clock unless a test replaced it).
MonotonicTime monotonic_now();

#ifdef VORNW_TESTING
// Replaces the monotonic clock; an empty function restores the steady clock.
void set_monotonic_clock_for_testing(std::function<MonotonicTime()> clock);

// A clock that moves only when told, installed for its lifetime.
class ManualMonotonicClockForTesting {
 public:
  ManualMonotonicClockForTesting();
  ~ManualMonotonicClockForTesting();
  ManualMonotonicClockForTesting(const ManualMonotonicClockForTesting&) = delete;
  ManualMonotonicClockForTesting& operator=(const ManualMonotonicClockForTesting&) = delete;

  void advance(std::chrono::nanoseconds step);
  MonotonicTime now() const;

 private:
  struct State;
  State* state_;
};
#endif

}  // namespace vornw
