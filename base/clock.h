#pragma once
// The system clock, replaceable in tests.
#include <chrono>
#include <functional>

namespace vornw {

using SystemTime = std::chrono::system_clock::time_point;

// The current time (the system clock unless a test replaced it).
SystemTime now();

#ifdef VORNW_TESTING
// Replaces the clock for tests; an empty function restores the system clock.
void set_clock_for_testing(std::function<SystemTime()> clock);
#endif

}  // namespace vornw
