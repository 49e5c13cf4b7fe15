#pragma once
// The slowest transfer the launcher's downloaders put up with: a fetch that
// brings fewer than `bytes_per_second` × `window` bytes in a whole window ends
// as a dead server's does. libcurl applies it to HTTP (its low-speed limit);
// the FTP client counts its data connection in consecutive windows.
#include <chrono>
#include <cstdint>

namespace vornw::launcher {

struct LowSpeedLimit {
  std::uint32_t bytes_per_second = 1024;
  std::chrono::seconds window{10};
};

// The limit of the launcher's run: VORNW_LAUNCHER_LOW_SPEED_BYTES (bytes per
// second) and VORNW_LAUNCHER_LOW_SPEED_SECS (the window), each a positive
// decimal number, else the defaults above.
LowSpeedLimit LowSpeedLimitFromEnvironment();

// One transfer's bytes, counted window by window from its start.
class LowSpeedCheck {
 public:
  using Clock = std::chrono::steady_clock;
  LowSpeedCheck(LowSpeedLimit limit, Clock::time_point start);
  void Add(std::uint64_t bytes) { in_window_ += bytes; }
  // True when a window that ended by `now` brought too few bytes; a window
  // that brought enough starts the next one.
  bool TooSlow(Clock::time_point now);
  // When the current window ends: no wait for data lasts past it.
  Clock::time_point WindowEnd() const { return window_end_; }

 private:
  LowSpeedLimit limit_;
  Clock::time_point window_end_;
  std::uint64_t in_window_ = 0;
};

}  // namespace vornw::launcher
