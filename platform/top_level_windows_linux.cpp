/*
 * Looks up, measures, raises and activates top-level windows over X11, for which it needs both the
 * X server and a window manager that keeps the usual root window properties. One factory connects
 * and picks the implementation. State is read from window properties and attributes, while changes
 * to stacking, position and focus go out as client messages that the window manager may act on.
 * Error handlers shared by the process record a lost connection in a set guarded by a mutex, and
 * the window calls consult that set before they use the display.
 */
#include "platform/top_level_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace vornw::platform {
namespace {

// Without a display: no windows, every operation fails.
class NoWindows final : public TopLevelWindows {
 public:
  std::vector<WindowHandle> visible_windows() override { return {}; }
  std::uint32_t owner_pid(WindowHandle) override { return 0; }
  bool is_visible(WindowHandle) override { return false; }
  std::optional<WindowRect> window_rect(WindowHandle) override { return std::nullopt; }
  std::optional<WindowRect> work_area_near(WindowHandle) override { return std::nullopt; }
  bool set_topmost_at(WindowHandle, int, int) override { return false; }
  bool activate(WindowHandle) override { return false; }
  WindowHandle foreground() override { return 0; }
};

// Xlib's error handlers are the process's, shared with GTK's own connection.
// The handlers below take only the errors of this file's connections (a
// vanished window, a lost server) and hand every other one to the handler that
// was there before, so GTK's connection keeps GTK's behaviour.
std::mutex connections_mutex;
std::set<Display*>& connections() {
  static std::set<Display*> displays;
  return displays;
}
// A display listed here stays in connections() too, until forget() takes it out of both.
std::set<Display*>& lost_connections() {
  static std::set<Display*> displays;
  return displays;
}
XErrorHandler previous_error_handler = nullptr;
XIOErrorHandler previous_io_error_handler = nullptr;

bool is_ours(Display* display) {
  std::lock_guard lock(connections_mutex);
  return connections().contains(display);
}

// Swallowing the error lets the failing call report it through its own result: for a vanished
// window XGetWindowAttributes returns 0, which is_visible turns into false.
int on_x_error(Display* display, XErrorEvent* event) {
  if (is_ours(display)) return 0;
  return previous_error_handler ? previous_error_handler(display, event) : 0;
}

// A lost connection of ours is marked lost; Xlib then calls the display's own
// exit handler, which returns instead of ending the process.
int on_x_io_error(Display* display) {
  // is_ours has released the mutex by the time it returns. The lock below needs that, as
  // std::mutex can't be locked twice by one thread.
  if (is_ours(display)) {
    std::lock_guard lock(connections_mutex);
    lost_connections().insert(display);
    return 0;
  }
  if (previous_io_error_handler) return previous_io_error_handler(display);
  std::_Exit(1);  // Xlib's own behaviour for a connection that is not ours
}

void on_x_io_exit(Display*, void*) {}

// Puts the handlers in front (again, should another library have replaced them).
void install_handlers(Display* display) {
  std::lock_guard lock(connections_mutex);
  connections().insert(display);
  // A second connection finds on_x_error already in place. Saving it as the previous handler would
  // make it call itself without end for a foreign display's error, so the earlier value is kept.
  if (XErrorHandler before = XSetErrorHandler(on_x_error); before != on_x_error) previous_error_handler = before;
  if (XIOErrorHandler before = XSetIOErrorHandler(on_x_io_error); before != on_x_io_error)
    previous_io_error_handler = before;
  XSetIOErrorExitHandler(display, on_x_io_exit, nullptr);
}

// Clearing the lost mark matters because a later connection may be allocated at the same address
// and would otherwise count as lost from the start.
void forget(Display* display) {
  std::lock_guard lock(connections_mutex);
  connections().erase(display);
  lost_connections().erase(display);
}

bool is_lost(Display* display) {
  std::lock_guard lock(connections_mutex);
  return lost_connections().contains(display);
}

constexpr long kNetWmStateAdd = 1;
constexpr long kSourcePager = 2;
constexpr long kStaticGravity = 10;
// Flag bits of _NET_MOVERESIZE_WINDOW saying that x and y are given. The width and height bits
// stay unset, so the size is left alone.
constexpr long kMoveXY = (1 << 8) | (1 << 9);

class X11Windows final : public TopLevelWindows {
 public:
  explicit X11Windows(Display* display) : display_(display), root_(DefaultRootWindow(display)) {
    install_handlers(display);
  }
  ~X11Windows() override {
    // The display is forgotten only after closing, since closing can still deliver errors of
    // earlier requests and the handlers must recognise it as ours until then.
    XCloseDisplay(display_);
    forget(display_);
  }

  std::vector<WindowHandle> visible_windows() override {
    std::vector<WindowHandle> out;
    if (is_lost(display_)) return out;
    // The window manager maintains this list; without one the property is missing and the result
    // is empty.
    for (unsigned long w : cardinals(root_, "_NET_CLIENT_LIST", XA_WINDOW)) {
      if (is_visible(w)) out.push_back(w);
    }
    return out;
  }

  // 0 means unknown: the pid comes from a property that not every window carries.
  std::uint32_t owner_pid(WindowHandle window) override {
    if (window == 0 || is_lost(display_)) return 0;
    auto values = cardinals(window, "_NET_WM_PID", XA_CARDINAL);
    return values.empty() ? 0 : static_cast<std::uint32_t>(values.front());
  }

  bool is_visible(WindowHandle window) override {
    XWindowAttributes attributes;
    if (window == 0 || is_lost(display_) || !XGetWindowAttributes(display_, window, &attributes)) return false;
    // IsViewable requires the window and its ancestors to be mapped, so a window inside an
    // unmapped frame counts as hidden.
    return attributes.map_state == IsViewable;
  }

  std::optional<WindowRect> window_rect(WindowHandle window) override {
    XWindowAttributes attributes;
    if (window == 0 || is_lost(display_) || !XGetWindowAttributes(display_, window, &attributes)) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    // The attributes give a position relative to the parent, often a window manager's frame, so
    // the window's own corner is translated to root coordinates. A corner at (100, 50) with size
    // 800x600 gives {100, 50, 900, 650}; right and bottom lie just outside.
    if (!XTranslateCoordinates(display_, window, root_, 0, 0, &x, &y, &child)) return std::nullopt;
    return WindowRect{x, y, x + attributes.width, y + attributes.height};
  }

  // One work area per desktop (_NET_WORKAREA of the current desktop); a
  // single-screen desktop without it counts as the whole root window.
  std::optional<WindowRect> work_area_near(WindowHandle window) override {
    // The window only has to exist; its position plays no part in choosing the area.
    if (!window_rect(window)) return std::nullopt;
    auto areas = cardinals(root_, "_NET_WORKAREA", XA_CARDINAL);
    auto desktop = cardinals(root_, "_NET_CURRENT_DESKTOP", XA_CARDINAL);
    std::size_t index = desktop.empty() ? 0 : desktop.front();
    // Each desktop takes four items: x, y, width, height. Desktop 1 needs at least 8 items and
    // reads 4 to 7; 0, 27, 1920, 1053 there becomes {0, 27, 1920, 1080}. A missing current desktop
    // counts as desktop 0.
    if (areas.size() >= (index + 1) * 4) {
      const long x = static_cast<long>(areas[index * 4]), y = static_cast<long>(areas[index * 4 + 1]);
      const long w = static_cast<long>(areas[index * 4 + 2]), h = static_cast<long>(areas[index * 4 + 3]);
      return WindowRect{static_cast<int>(x), static_cast<int>(y), static_cast<int>(x + w), static_cast<int>(y + h)};
    }
    XWindowAttributes root;
    if (!XGetWindowAttributes(display_, root_, &root)) return std::nullopt;
    return WindowRect{0, 0, root.width, root.height};
  }

  // True means that both requests were sent, not that the window manager carried them out. If the
  // first can't be sent, the second is skipped.
  bool set_topmost_at(WindowHandle window, int x, int y) override {
    if (!is_visible(window)) return false;
    bool sent = send(window, "_NET_WM_STATE", {kNetWmStateAdd, static_cast<long>(atom("_NET_WM_STATE_ABOVE")), 0,
                                               kSourcePager, 0});
    // Static gravity: the position is the client window's own corner.
    sent = sent && send(window, "_NET_MOVERESIZE_WINDOW", {kStaticGravity | kMoveXY | (kSourcePager << 12), x, y, 0, 0});
    XMapWindow(display_, window);
    // Flushes the requests and waits until the server has handled them, so an error they cause
    // arrives before the return.
    XSync(display_, False);
    return sent;
  }

  bool activate(WindowHandle window) override {
    if (!is_visible(window)) return false;
    const bool sent = send(window, "_NET_ACTIVE_WINDOW", {kSourcePager, CurrentTime, 0, 0, 0});
    XSync(display_, False);
    return sent;
  }

  WindowHandle foreground() override {
    if (is_lost(display_)) return 0;
    auto values = cardinals(root_, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return values.empty() ? 0 : values.front();
  }

 private:
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  // A property of 32-bit items (longs on the client side).
  std::vector<unsigned long> cardinals(Window window, const char* name, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (is_lost(display_)) return out;
    // The length counts 32-bit units and is large enough to fetch the whole property in one call.
    if (XGetWindowProperty(display_, window, atom(name), 0, LONG_MAX / 4, False, type, &actual, &format, &count,
                           &remaining, &data) != Success) {
      return out;
    }
    if (data != nullptr && format == 32) {
      // Xlib hands out format 32 items as longs, 8 bytes apart where long has 64 bits, so reading
      // them as 32-bit integers would split each item.
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      out.assign(items, items + count);
    }
    // Xlib allocated the buffer, so it is released here even when its format was refused.
    if (data != nullptr) XFree(data);
    return out;
  }

  // Takes at most five values, the number of longs a client message holds; the loop doesn't check
  // this.
  bool send(Window window, const char* message, std::initializer_list<long> values) {
    if (is_lost(display_)) return false;
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom(message);
    event.xclient.format = 32;
    int i = 0;
    for (long v : values) event.xclient.data.l[i++] = v;
    // The event names the target window but goes to the root, where the window manager listens
    // with these masks.
    return XSendEvent(display_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &event) != 0;
  }

  Display* display_;
  Window root_;
};

}  // namespace

// Never returns null. A display that can't be opened gives the implementation whose operations
// fail; an opened one belongs to the returned object, which closes it.
std::unique_ptr<TopLevelWindows> open_desktop_windows() {
  if (Display* display = XOpenDisplay(nullptr)) return std::make_unique<X11Windows>(display);
  return std::make_unique<NoWindows>();
}

}  // namespace vornw::platform
