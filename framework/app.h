#pragma once
// The desktop web-view application: a builder that registers state objects,
// the command handler, the window-event handler and the set-up step, then runs
// the main loop; an application handle and window handles usable from any
// thread. Every window operation is carried out on the main thread; called from
// another thread it waits for the main thread's result.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/result.h"
#include "framework/app_config.h"
#include "framework/invocation.h"
#include "framework/pool.h"
#include "framework/url.h"

namespace vornw::framework {

namespace detail {
struct AppCore;
struct WindowCore;
}  // namespace detail

// An image in RGBA bytes, row after row.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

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
  bool devtools = false;
  // Scripts run at document start in every frame of every page the window loads.
  std::vector<std::string> user_scripts;
  // Decides each top-level navigation; false cancels it. None allows all.
  std::function<bool(const Url&)> on_navigation;
  // When set, registers the engine's own script-message handler "rawecho",
  // which calls this and answers each message with its value; the baseline of
  // the command benchmark.
  std::function<void()> raw_echo_for_testing;
  // Receives every new-window request (window.open, target=_blank); the new
  // window is always refused.
  std::function<void(const std::string& url)> on_new_window;
};

// A tray menu entry: an item with an id and a text, or a separator.
struct TrayMenuItem {
  std::string id;
  std::string text;
  bool separator = false;
};

enum class TrayIconEventKind { click, double_click };

// A pointer button on the tray icon (1 left, 2 middle, 3 right).
struct TrayIconEvent {
  TrayIconEventKind kind;
  int button;
};

class App;

struct TraySettings {
  std::string id;
  std::string tooltip;
  std::optional<Icon> icon;        // none: no image
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = true;  // the menu always opens on a right click
  std::function<void(const App&, const std::string& item_id)> on_menu;
  std::function<void(const App&, const TrayIconEvent&)> on_icon;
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

  // Runs a script in the main frame and gives its value as JSON, for tests.
  Result<Json> evaluate_for_testing(std::string script) const;

 private:
  friend class App;
  friend struct detail::AppCore;
  std::shared_ptr<detail::AppCore> core_;
  std::string label_;
};

// The handle of the running application, usable from any thread.
class App {
 public:
  // The state object registered for T, or null.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_by_type(typeid(T)));
  }

  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;
  // Builds a window. Errors: "a window labelled {} already exists", "invalid
  // window label: {}", "application is not running".
  Result<Window> create_window(WindowSettings settings) const;

  // Sends an event to the listening pages of the window `label`. Refused with
  // "window {label} not found" when there is no such window, "invalid event
  // name: {}" for a name outside [A-Za-z0-9-/:_].
  Status emit_to(std::string_view label, std::string_view event, const Json& payload) const;
  // Sends an event to the listening pages of every window. Refused with "no
  // window to deliver {event}" when there is none.
  Status emit_all(std::string_view event, const Json& payload) const;
  // Sends an event to the window `label`; when that is refused (no such window),
  // sends the same event to every window. Gives the second delivery's refusal
  // ("no window to deliver {event}", "invalid event name: {}").
  Status emit_to_or_all(std::string_view label, std::string_view event, const Json& payload) const;

  // Shows a tray icon (a status icon on X11). Errors: "a tray icon with id {}
  // already exists", "application is not running".
  Status create_tray(TraySettings settings) const;
  bool has_tray(std::string_view id) const;
  // Removes the tray icon; false when there is none.
  bool remove_tray(std::string_view id) const;
  // Activates a tray menu item as a click on it would; for tests.
  Status activate_tray_item_for_testing(std::string_view id, std::string_view item_id) const;
  // Sends a button press (double for a double click) to the tray icon; for tests.
  Status press_tray_button_for_testing(std::string_view id, int button, bool double_click) const;

  // Leaves the loop: runs the exit hooks (the tray removes its icon), closes
  // the windows and ends the process with `code` (_exit; workers are not joined).
  void exit(int code) const;
  // Adds a hook run on the main thread when the application exits.
  void on_exit(std::function<void()> hook) const;
  // Runs `job` on the main thread soon; dropped when the application has ended.
  void run_on_main(std::function<void()> job) const;
  bool on_main_thread() const;

  TaskPool& tasks() const;
  BlockingPool& blocking() const;
  const AppConfig& config() const;
  const std::optional<Icon>& default_window_icon() const;

  // A caller in this application, as the framework makes one for a page's call.
  Caller caller_for_testing(std::string label, std::string frame_url, bool has_window) const;

  // The application that a call came from, if it is still there.
  static std::optional<App> from_caller(const Caller& caller);
  // The window a call came from; none when the web view has no window.
  static std::optional<Window> window_of(const Caller& caller);

 private:
  friend class Window;
  friend class Builder;
  friend struct detail::AppCore;
  std::shared_ptr<void> state_by_type(std::type_index type) const;
  std::shared_ptr<detail::AppCore> core_;
};

using InvokeHandler = std::function<bool(Invocation&&)>;
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;
using SetupStep = std::function<Status(const App&)>;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;

  // Registers a state object by its type; a second object of the same type is
  // ignored (the first stays).
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(state)));
  }
  template <class T>
  Builder& manage(T state) {
    return manage<T>(std::make_shared<T>(std::move(state)));
  }

  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& setup(SetupStep step);
  Builder& config(AppConfig config);
  Builder& default_window_icon(Icon icon);
  Builder& task_threads(std::size_t threads);
  // Folder holding the web-process extension (default: "webext" in the
  // program folder).
  Builder& web_extension_dir(std::string dir);

  // Sends every web request through `proxy_url` and trusts the certificate in
  // `certificate_pem` for `hosts`; for tests with remote pages on loopback.
  Builder& network_for_testing(std::string proxy_url, std::string certificate_pem, std::vector<std::string> hosts);

  // Builds the application and runs its loop on this thread; the set-up step
  // runs first inside the loop. Returns only when building fails (an error
  // text: "no display", "invalid capability: …", "application already built");
  // otherwise the process ends inside: with the exit code given to App::exit,
  // or with 101 when the set-up step fails.
  Status run();
  // As run, but returns the exit code when the loop ends instead of ending the
  // process. The set-up failure gives 101.
  Result<int> run_for_testing();
  // An application without a display or loop: state objects and pools only.
  Result<App> build_headless_for_testing();

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> state);
  std::unique_ptr<detail::AppCore> pending_;
};

// True for event names made of letters, digits and "-", "/", ":", "_".
bool valid_event_name(std::string_view name);

// Shows message boxes as GTK dialogs from now on, before any application runs
// (the start-up boxes); false when no display can be opened.
bool install_message_boxes();

}  // namespace vornw::framework
