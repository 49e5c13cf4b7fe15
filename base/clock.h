#pragma once
// The system clock, replaceable in tests.
#include <chrono>
#include <functional>

namespace vornw {

using SystemTime = std::chrono::system_clock::time_point;

// The current time (the system clock unless a test replaced it).
SystemTime now();

// Replaces the clock for tests; an empty function restores the system clock.
void set_clock_for_testing(std::function<SystemTime()> clock);

using SteadyTime = std::chrono::steady_clock::time_point;

// The monotonic clock (for ages of cached values), replaceable in tests.
SteadyTime steady_now();

// Replaces the monotonic clock for tests; an empty function restores it.
void set_steady_clock_for_testing(std::function<SteadyTime()> clock);

}  // namespace vornw
