/*
 * Counts a transfer's bytes in consecutive windows: what Add collects is judged when TooSlow is
 * asked at or after the window's end, which either reports the transfer as too slow or opens the
 * next window.
 */
#include "launcher/low_speed.h"

#include "base/env_settings.h"

namespace vornw::launcher {

LowSpeedLimit LowSpeedLimitFromEnvironment() {
  LowSpeedLimit limit;
  limit.bytes_per_second = static_cast<std::uint32_t>(
      positive_env_number("VORNW_LAUNCHER_LOW_SPEED_BYTES", limit.bytes_per_second));
  limit.window = std::chrono::seconds(positive_env_number("VORNW_LAUNCHER_LOW_SPEED_SECS", limit.window.count()));
  return limit;
}

LowSpeedCheck::LowSpeedCheck(LowSpeedLimit limit, Clock::time_point start)
    : limit_(limit),
      window_end_(limit.bytes_per_second == 0 || limit.window.count() <= 0 ? Clock::time_point::max()
                                                                            : start + limit.window) {}

bool LowSpeedCheck::TooSlow(Clock::time_point now) {
  if (limit_.bytes_per_second == 0 || limit_.window.count() <= 0 || now < window_end_) return false;
  // The product is formed in 64 bits so that large limits do not wrap; the defaults need 1024 × 10
  // = 10240 bytes, and exactly that many pass.
  const auto needed = static_cast<std::uint64_t>(limit_.bytes_per_second) *
                      static_cast<std::uint64_t>(limit_.window.count());
  if (in_window_ < needed) return true;
  in_window_ = 0;
  window_end_ = now + limit_.window;
  return false;
}

}  // namespace vornw::launcher
