#pragma once
// Labelled top-level windows with a web view: their settings, the events the
// window-event handler sees, and the handle usable from any thread. Every
// window operation is carried out on the main thread; called from another
// thread it waits for the main thread's result.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "framework/icon.h"
#include "framework/invocation.h"
#include "framework/json_text.h"
#include "framework/url.h"

namespace vornw::framework {

namespace detail {
struct AppCore;
}  // namespace detail

// A monitor in physical pixels, with its scale factor.
struct Monitor {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
  double scale = 1.0;
};

struct WindowSettings {
  std::string label;
  // An embedded page ("index.html", served from vornw://localhost/) or an
  // absolute http(s) address.
  std::string url = "index.html";
  std::string title;
  double width = 800, height = 600;                 // inner size, logical pixels
  std::optional<std::pair<double, double>> min_size;
  bool resizable = true;
  bool maximizable = true;
  bool visible = true;
  bool decorations = true;
  bool skip_taskbar = false;
  bool always_on_top = false;
  bool center = false;
  // The label of the window that owns this one: the new window stays above it
  // (transient for it), is centred on it when `center` is set, and is closed
  // with it. Empty: a window of its own.
  std::string owner;
  bool devtools = false;
  // Scripts run at document start in every frame of every page the window loads.
  std::vector<std::string> user_scripts;
  // Decides each top-level navigation that is not the window's own load (its
  // first page, a reload); false cancels it. None allows all. `input` is the
  // window's last real input when the engine counts the navigation as the
  // user's (a click, a key), else none (serial 0).
  std::function<bool(const Url&, const UserInput& input)> on_navigation;
#ifdef VORNW_TESTING
  // When set, registers the engine's own script-message handler "rawecho",
  // which calls this and answers each message with its value; the baseline of
  // the command benchmark.
  std::function<void()> raw_echo_for_testing;
#endif
  // Receives every new-window request (window.open, target=_blank); the new
  // window is always refused. `input` as for on_navigation.
  std::function<void(const std::string& url, const UserInput& input)> on_new_window;
};

enum class WindowEventKind { close_requested, destroyed, focused };

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind, bool focused = false) : kind_(kind), focused_(focused) {}
  WindowEventKind kind() const { return kind_; }
  bool focused() const { return focused_; }
  // For a close request: the window stays open.
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  WindowEventKind kind_;
  bool focused_;
  bool prevented_ = false;
};

class App;

// A handle on a labelled window. Operations fail with "window {label} is closed"
// once the window is gone, and with "application is not running" when the loop
// has ended or never ran.
class Window {
 public:
  const std::string& label() const;
  App app() const;

  Status show() const;
  Status hide() const;
  Status minimize() const;
  Status unminimize() const;
  Status maximize() const;
  Status unmaximize() const;
  Status set_focus() const;
  Status center() const;
  // Asks to close: the window-event handler sees a close request and may
  // prevent it; the window's pages get "vornw://close-requested".
  Status close() const;
  // Destroys the window without asking.
  Status destroy() const;
  // Starts moving the window with the pointer (primary button held).
  Status start_dragging() const;
  Status set_always_on_top(bool on) const;
  Status set_resizable(bool on) const;
  Status set_maximizable(bool on) const;
  Status set_title(std::string title) const;
  // Inner size in logical pixels.
  Status set_size(double width, double height) const;
  // Minimum inner size in logical pixels; none clears it.
  Status set_min_size(std::optional<std::pair<double, double>> size) const;
  // Outer position in physical pixels.
  Status set_position(int x, int y) const;
  // The web view's zoom factor (1 = 100 %).
  Status set_zoom(double factor) const;
  Status set_icons(std::vector<Icon> icons) const;
  Result<std::pair<double, double>> inner_size() const;
  Result<std::pair<int, int>> outer_position() const;
  Result<double> zoom() const;
  Result<bool> is_minimized() const;
  Result<bool> is_visible() const;
  Result<bool> is_resizable() const;
  Result<bool> is_maximizable() const;
  Result<bool> is_always_on_top() const;
  Result<std::optional<std::pair<double, double>>> min_size() const;
  // The monitor the window is on; none when it is on none.
  Result<std::optional<Monitor>> current_monitor() const;
  Result<std::optional<Monitor>> primary_monitor() const;
  Result<std::vector<Monitor>> available_monitors() const;
  // The X11 window id.
  Result<std::uintptr_t> native_handle() const;
  // Navigates the web view (an embedded page name or an absolute address).
  Status navigate(std::string url) const;
  // Sends an event to this window's listening pages. Errors: "invalid event
  // name: {}", "window {label} is closed", the JSON writer's message.
  Status emit(std::string_view event, const Json& payload) const;
  // The same with a payload already written as JSON text (kept as it is, so a
  // record's fields stay in declaration order). The text must be one JSON
  // value: otherwise "invalid event payload: {reason}".
  Status emit(std::string_view event, const JsonText& payload) const;

#ifdef VORNW_TESTING
  // Runs a script in the main frame and gives its value as JSON, for tests.
  Result<Json> evaluate_for_testing(std::string script) const;
#endif

 private:
  friend class App;
  friend struct detail::AppCore;
  std::shared_ptr<detail::AppCore> core_;
  std::string label_;
};

}  // namespace vornw::framework
