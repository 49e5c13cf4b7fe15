#pragma once
// The desktop web-view application: a builder that registers state objects,
// the command handler, the window-event handler and the set-up step, then runs
// the main loop; and the application handle, usable from any thread.
#include <chrono>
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
#include "framework/icon.h"
#include "framework/invocation.h"
#include "framework/json_text.h"
#include "framework/pool.h"
#include "framework/tray.h"
#include "framework/window.h"

namespace vornw::framework {

// The handle of the running application, usable from any thread.
class App {
 public:
  // The state object registered for T, or null.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_by_type(typeid(T)));
  }
  // The state object registered for T; when none was, the one `make` builds
  // on the first call for T, kept for every later call (one `make` per
  // application and type, whichever threads ask at once).
  template <class T>
  std::shared_ptr<T> state_or_make(const std::function<std::shared_ptr<T>()>& make) const {
    if (std::shared_ptr<T> registered = state<T>()) return registered;
    return std::static_pointer_cast<T>(made_state_by_type(typeid(T), [&] { return std::shared_ptr<void>(make()); }));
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

  // The same three with a payload already written as JSON text, passed on as
  // it is (a record's written form keeps its declaration order), for example
  //   app.emit_to_or_all("main", "runtime:process_state_changed", JsonText{write_record(state)});
  // Refused with "invalid event payload: {reason}" when the text is not one
  // JSON value.
  Status emit_to(std::string_view label, std::string_view event, const JsonText& payload) const;
  Status emit_all(std::string_view event, const JsonText& payload) const;
  Status emit_to_or_all(std::string_view label, std::string_view event, const JsonText& payload) const;

  // Shows a tray icon (a status icon on X11). Errors: "a tray icon with id {}
  // already exists", "application is not running".
  Status create_tray(TraySettings settings) const;
  bool has_tray(std::string_view id) const;
  // Removes the tray icon; false when there is none.
  bool remove_tray(std::string_view id) const;
#ifdef VORNW_TESTING
  // Activates a tray menu item as a click on it would; for tests.
  Status activate_tray_item_for_testing(std::string_view id, std::string_view item_id) const;
  // Sends a button press (double for a double click) to the tray icon; for tests.
  Status press_tray_button_for_testing(std::string_view id, int button, bool double_click) const;
#endif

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

#ifdef VORNW_TESTING
  // A caller in this application, as the framework makes one for a page's call.
  Caller caller_for_testing(std::string label, std::string frame_url, bool has_window) const;
#endif

  // The application that a call came from, if it is still there.
  static std::optional<App> from_caller(const Caller& caller);
  // The window a call came from; none when the web view has no window.
  static std::optional<Window> window_of(const Caller& caller);

 private:
  friend class Window;
  friend class Builder;
  friend struct detail::AppCore;
  std::shared_ptr<void> state_by_type(std::type_index type) const;
  std::shared_ptr<void> made_state_by_type(std::type_index type,
                                           const std::function<std::shared_ptr<void>()>& make) const;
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

#ifdef VORNW_TESTING
  // Sends every web request through `proxy_url` and trusts the certificate in
  // `certificate_pem` for `hosts`; for tests with remote pages on loopback.
  Builder& network_for_testing(std::string proxy_url, std::string certificate_pem, std::vector<std::string> hosts);
#endif

  // Builds the application and runs its loop on this thread; the set-up step
  // runs first inside the loop. Returns only when building fails (an error
  // text: "no display", "invalid capability: …", "application already built");
  // otherwise the process ends inside: with the exit code given to App::exit,
  // or with 101 when the set-up step fails.
  Status run();
#ifdef VORNW_TESTING
  // As run, but returns the exit code when the loop ends instead of ending the
  // process. The set-up failure gives 101.
  Result<int> run_for_testing();
  // An application without a display or loop: state objects and pools only.
  Result<App> build_headless_for_testing();
#endif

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
