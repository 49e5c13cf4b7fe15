#pragma once
// The desktop's top-level windows, as far as a program places another
// program's dialog: listing them with their owning process, reading their
// geometry and the work area, moving one on top, activating it. On Linux this
// is X11 with the window manager's EWMH hints (_NET_CLIENT_LIST, _NET_WM_PID,
// _NET_ACTIVE_WINDOW, _NET_WORKAREA, _NET_WM_STATE_ABOVE); without a display
// there are no windows and every operation fails.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vornw::platform {

// A top-level window; 0 is none.
using WindowHandle = std::uint64_t;

struct WindowRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

class TopLevelWindows {
 public:
  virtual ~TopLevelWindows() = default;
  // The visible top-level windows, in the window manager's order.
  virtual std::vector<WindowHandle> visible_windows() = 0;
  // The process that owns the window; 0 when it is not known.
  virtual std::uint32_t owner_pid(WindowHandle window) = 0;
  virtual bool is_visible(WindowHandle window) = 0;
  // The window's rectangle on the screen.
  virtual std::optional<WindowRect> window_rect(WindowHandle window) = 0;
  // The work area of the monitor nearest to the window.
  virtual std::optional<WindowRect> work_area_near(WindowHandle window) = 0;
  // Keeps the window above the others, moves its top-left corner to (x, y)
  // with its size unchanged and shows it, without activating it.
  virtual bool set_topmost_at(WindowHandle window, int x, int y) = 0;
  // Makes the window the active one.
  virtual bool activate(WindowHandle window) = 0;
  // The active window, or 0.
  virtual WindowHandle foreground() = 0;
};

// A connection of its own to the desktop (the display of $DISPLAY); without a
// display, one that sees no windows. Once that connection is lost, every
// operation fails; the process goes on (the errors of other X connections,
// GTK's among them, still reach their own handlers). Each object is used by
// one thread at a time.
std::unique_ptr<TopLevelWindows> open_desktop_windows();

}  // namespace vornw::platform
