/*
 * Sizes, zooms and places the main window by a named profile, shrunk to fit its monitor. One
 * ratio, never above 1, scales the size, the minimum and the page zoom alike. Profile sizes are in
 * logical pixels, monitor bounds and positions in physical ones, and the scale factor converts
 * between them. The first failing window call ends the work, and steps already done stay.
 */
#include "shell/main/window_profile.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace vornw::shell {
namespace {

constexpr double kMargin = 16;
constexpr double kFloorWidth = 320;
constexpr double kFloorHeight = 240;
constexpr double kFloorScale = 0.01;

double scale_of(const Monitor& monitor) {
  return monitor.scale_factor <= kFloorScale ? kFloorScale : monitor.scale_factor;
}

std::int32_t to_i32(double value) {
  if (std::isnan(value)) return 0;
  value = std::round(value);
  // Clamped before the cast, since converting a double outside the int32 range is undefined.
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

// The window's monitor, else the primary one; an error asking for the
// primary monitor counts as none.
Result<std::optional<Monitor>> monitor_of(ProfileWindow& window) {
  auto current = window.current_monitor();
  if (!current) return fail(current.error());
  if (*current) return *current;
  auto primary = window.primary_monitor();
  if (!primary) return std::optional<Monitor>{};
  return *primary;
}

}  // namespace

std::optional<ProfileSize> window_profile(std::string_view name) {
  if (name == "login") return ProfileSize{900, 500, 900, 500};
  if (name == "shell") return ProfileSize{1440, 952, 1180, 760};
  return std::nullopt;
}

double profile_fit_ratio(const ProfileSize& size, const std::optional<Monitor>& monitor) {
  if (!monitor) return 1;
  const double s = scale_of(*monitor);
  // A 1920 x 1080 monitor at scale 1.5 offers 1280 - 16 = 1264 by 720 - 16 = 704, so the 1440 x
  // 952 profile gets min(0.878, 0.739) = 0.739.
  const double available_w = std::fmax(monitor->width / s - kMargin, kFloorWidth);
  const double available_h = std::fmax(monitor->height / s - kMargin, kFloorHeight);
  // fmin keeps the other operand when one is not a number.
  const double r = std::fmin(available_w / size.width, available_h / size.height);
  return std::fmin(r, 1.0);
}

PhysicalPosition profile_position(const ProfileSize& size, double ratio, const Monitor& monitor) {
  const double s = scale_of(monitor);
  // Centres from the monitor's own origin. With the 0.739 example and a monitor at 0,0 the window
  // is 1597 x 1056 physical pixels and lands at 161,12. A window larger than the monitor starts at
  // its corner, not before it.
  const double x = monitor.x + std::fmax(0.0, (monitor.width - size.width * ratio * s) / 2);
  const double y = monitor.y + std::fmax(0.0, (monitor.height - size.height * ratio * s) / 2);
  return {to_i32(x), to_i32(y)};
}

Status resize_main_window(ProfileWindow& window, double width, double height, double min_width,
                          double min_height) {
  const ProfileSize size{width, height, min_width, min_height};
  auto monitor = monitor_of(window);
  if (!monitor) return fail(monitor.error());
  const double r = profile_fit_ratio(size, *monitor);

  // The old minimum goes first: after the shell profile it could be 1180 x 760, which would hold
  // the window above the login profile's 900 x 500.
  if (auto done = window.set_min_size(std::nullopt); !done) return done;
  if (auto done = window.set_inner_size(width * r, height * r); !done) return done;
  if (auto done = window.set_zoom(r); !done) return done;

  // The resize may have changed which monitor the window counts as being on, so it is asked for
  // again.
  auto placed_on = monitor_of(window);
  if (!placed_on) return fail(placed_on.error());
  if (*placed_on) {
    if (auto done = window.set_outer_position(profile_position(size, r, **placed_on)); !done)
      return done;
  } else if (auto done = window.center(); !done) {
    return done;
  }

  if (auto done = window.set_resizable(false); !done) return done;
  // At a ratio of 0.4 the login minimum of 900 x 500 becomes 360 x 240, because 200 is raised to
  // the floor.
  if (auto done = window.set_min_size(std::pair{std::fmax(min_width * r, kFloorWidth),
                                                std::fmax(min_height * r, kFloorHeight)});
      !done)
    return done;
  return window.set_maximizable(false);
}

Status apply_main_window_profile(ProfileWindow* main_window, std::string_view profile) {
  if (!main_window) return fail("missing main window");
  auto size = window_profile(profile);
  if (!size) return fail(fmt::format("unknown window profile: {}", profile));
  return resize_main_window(*main_window, size->width, size->height, size->min_width,
                            size->min_height);
}

}  // namespace vornw::shell
