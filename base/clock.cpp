/*
 * Gives the current time from the system clock, unless a test build has put a replacement into
 * clock_seam, which now() asks first.
 */
#include "base/clock.h"

#include <utility>

#ifdef VORNW_TESTING
#include "base/test_seam.h"
#endif

namespace vornw {
namespace {

#ifdef VORNW_TESTING
TestSeam<std::function<SystemTime()>> clock_seam;
#endif

}  // namespace

SystemTime now() {
#ifdef VORNW_TESTING
  if (const auto clock = clock_seam.get()) return (*clock)();
#endif
  return std::chrono::system_clock::now();
}

#ifdef VORNW_TESTING
void set_clock_for_testing(std::function<SystemTime()> clock) {
  // An empty std::function would throw when called, so it clears the seam instead.
  if (!clock) return clock_seam.reset_for_testing();
  clock_seam.set_for_testing(std::move(clock));
}
#endif

}  // namespace vornw
