#pragma once
// Window profiles of the main window: the compact sign-in layout and the full
// shell layout, fitted to the monitor the window is on.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace vornw::shell {

// A monitor in physical pixels (the whole monitor, not its work area).
struct Monitor {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale_factor = 1;
};

// Requested sizes of a profile, in logical pixels.
struct ProfileSize {
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
};

// "login" 900 x 500 (minimum 900 x 500), "shell" 1440 x 952 (minimum 1180 x
// 760); none for any other name (compared exactly).
std::optional<ProfileSize> window_profile(std::string_view name);

// The fit ratio: the requested size scaled into the monitor less a 16-pixel
// margin (the available area at least 320 x 240), never above 1; 1 without a
// monitor.
double profile_fit_ratio(const ProfileSize& size, const std::optional<Monitor>& monitor);

// The outer position in physical pixels that centres the fitted window on the
// monitor, rounded half away from zero and limited to 32 bits.
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
PhysicalPosition profile_position(const ProfileSize& size, double ratio, const Monitor& monitor);

// The window calls a profile makes; each reports an error text.
class ProfileWindow {
 public:
  virtual ~ProfileWindow() = default;
  // The monitor the window is on, none when it is on none.
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  // None clears the minimum size.
  virtual Status set_min_size(std::optional<std::pair<double, double>> size) = 0;
  virtual Status set_inner_size(double width, double height) = 0;
  virtual Status set_zoom(double factor) = 0;
  virtual Status set_outer_position(PhysicalPosition position) = 0;
  virtual Status center() = 0;
  virtual Status set_resizable(bool resizable) = 0;
  virtual Status set_maximizable(bool maximizable) = 0;
};

// Fits the window: clears its minimum size, sets the scaled inner size and the
// page zoom, centres it on its monitor, fixes its size, sets the scaled minimum
// (at least 320 x 240) and forbids maximising. The first failed call ends it
// with that call's error text.
Status resize_main_window(ProfileWindow& window, double width, double height, double min_width,
                          double min_height);

// The command body: null `main_window` gives "missing main window"; an unknown
// name "unknown window profile: {name}".
Status apply_main_window_profile(ProfileWindow* main_window, std::string_view profile);

}  // namespace vornw::shell
