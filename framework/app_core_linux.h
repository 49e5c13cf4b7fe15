#pragma once
// Inside the framework only: the application's and windows' shared state over
// GTK 3 and WebKitGTK, and what the framework's files use of each other. Each
// job has its file: main_queue_linux.cpp, asset_scheme_linux.cpp,
// invoke_path_linux.cpp, framework_ops.cpp, events_linux.cpp,
// navigation_linux.cpp, windows_linux.cpp, window_ops_linux.cpp,
// tray_linux.cpp, web_context_linux.cpp, message_boxes_linux.cpp,
// application_linux.cpp, builder_linux.cpp, callback_guard.cpp,
// icon_pixbuf_linux.cpp.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib's macros clash with ordinary names.
#undef Status
#undef None
#undef Bool
#undef Always
#undef Success
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "framework/app.h"
#include "framework/url.h"
#include "framework/callback_guard.h"
#include "platform/message_box.h"

namespace vornw::framework {

class Dispatcher;

// The scheme of the embedded pages.
inline constexpr std::string_view kScheme = "vornw";

// Whether the address is one of the embedded pages (the scheme above).
inline bool is_embedded_page(std::string_view uri) {
  auto url = parse_url(uri);
  return url && url->scheme == kScheme;
}

// True for labels (and event names) made of letters, digits and "-", "/", ":", "_".
bool valid_label(std::string_view label);

namespace detail {

struct AppCore;

// The event a window's pages get when its close is asked.
inline constexpr std::string_view kCloseRequestedEvent = "vornw://close-requested";

// A page's event listener: the frame and handler id it registered under.
struct Listener {
  std::uint64_t frame_id;
  std::uint64_t generation;  // the frame's document that listens
  std::string event;
  std::uint64_t handler;
  std::string origin;
};

#ifdef VORNW_TESTING
// A script a test runs in a window's main frame, until it is answered.
struct PendingScript {
  std::promise<Result<Json>> answer;
  bool settled = false;  // main thread only
  void settle(Result<Json> value) {
    if (settled) return;
    settled = true;
    answer.set_value(std::move(value));
  }
};
#endif

struct WindowCore {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WindowSettings settings;
  bool resizable = true;
  bool maximizable = true;
  bool always_on_top = false;
  // Where a window that was hidden stood: GTK forgets the place of a window
  // it unmaps, and the window manager would place it anew when it shows.
  std::optional<std::pair<int, int>> hidden_at;
  double width = 0, height = 0;
  std::optional<std::pair<double, double>> min_size;
  std::atomic<bool> destroyed{false};
  std::string last_navigation;
  bool last_allowed = false;
  // The window's last real input event (main thread only).
  UserInput input;
  // The address of the last navigation the engine asked about, in any frame,
  // and whether it counted it as the user's.
  std::string action_uri;
  bool action_by_user = false;
  // The pages the top frame may load next without asking the navigation
  // handler (main thread only): the window's own loads, and the embedded
  // pages a reload asks for again. Any other top-level load of an embedded
  // page is refused: a frame could have started it.
  std::vector<std::string> top_loads_allowed;
  std::vector<Listener> listeners;  // main thread only
  // A close request the window kept open while its page listened to none:
  // the page's first listener of close requests hears it (main thread only).
  bool close_held = false;
  std::weak_ptr<AppCore> app;
#ifdef VORNW_TESTING
  // The scripts of evaluate_for_testing still running (main thread only).
  std::vector<std::shared_ptr<PendingScript>> scripts;
#endif
};

// windows_linux.cpp: what a page hears with a close request of its window.
std::string close_request_payload(const WindowCore& w);

struct TrayCore {
  TraySettings settings;
  GtkStatusIcon* icon = nullptr;
  GtkWidget* menu = nullptr;
  std::map<GtkWidget*, std::string> items;
  std::weak_ptr<AppCore> app;
};

struct AppCore : std::enable_shared_from_this<AppCore> {
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  // State objects made on first use where none was registered (settings_of).
  std::mutex made_states_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> made_states;
  InvokeHandler invoke;
  WindowEventHandler window_event;
  SetupStep setup;
  AppConfig config;
  AccessControl acl;
  std::string csp;
  std::optional<Icon> icon;
  std::size_t task_threads = 4;
  std::string webext_dir;
#ifdef VORNW_TESTING
  std::string test_proxy, test_certificate;
  std::vector<std::string> test_hosts;
#endif
  std::unique_ptr<TaskPool> tasks;
  std::unique_ptr<BlockingPool> blocking;

  std::thread::id main_thread;
  std::atomic<bool> running{false};
  std::atomic<bool> exiting{false};
  int exit_code = 0;
  WebKitWebContext* context = nullptr;
  // The file-creation mask the process had before the engine's processes
  // started under the data folder's own (main thread only; see web_context_linux.cpp).
  std::optional<unsigned> umask_before_engine;
  // Set only in builds with VORNW_WEB_AUTOMATION while the remote inspector is on:
  // the web views are then open to WebDriver.
  bool automation = false;

  mutable std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> windows;

  mutable std::mutex trays_mutex;
  std::map<std::string, std::shared_ptr<TrayCore>, std::less<>> trays;

  std::mutex hooks_mutex;
  std::vector<std::function<void()>> exit_hooks;

  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  bool drain_scheduled = false;

  bool on_main() const { return running.load() && std::this_thread::get_id() == main_thread; }

  std::shared_ptr<WindowCore> find(std::string_view label) const {
    std::lock_guard lock(windows_mutex);
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }

  // main_queue_linux.cpp: runs `job` on the main thread soon.
  void post(std::function<void()> job);
  static gboolean drain(gpointer data);

  // Runs fn on the main thread and waits for its result.
  template <class R>
  R call(std::function<R()> fn) {
    if (on_main()) return fn();
    if (!running.load() || exiting.load()) return R(std::unexpected<std::string>("application is not running"));
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post([promise, fn = std::move(fn)] { promise->set_value(fn()); });
    return future.get();
  }

  template <class R>
  R with_window(const std::string& label, std::function<R(WindowCore&)> fn) {
    return call<R>([this, label, fn = std::move(fn)]() -> R {
      auto w = find(label);
      if (!w || w->destroyed) return R(std::unexpected<std::string>(fmt::format("window {} is closed", label)));
      return fn(*w);
    });
  }

  // events_linux.cpp: hands the event to the window's listening frames.
  void deliver(WindowCore& w, const std::string& event, const std::string& payload);
  // events_linux.cpp: queues the event for one window.
  Status emit_text(std::shared_ptr<WindowCore> target, std::string_view event, std::string text);
  // events_linux.cpp: queues the event for every window.
  Status emit_text_all(std::string_view event, std::string text);
  // invoke_path_linux.cpp: a page's call.
  void handle_invoke(WindowCore& w, WebKitUserMessage* message);
  // windows_linux.cpp: a close request, from the window manager or Window::close.
  void close_requested(WindowCore& w);
  static std::shared_ptr<AppCore> of(const App& app) { return app.core_; }
  App app_handle() {
    App app;
    app.core_ = shared_from_this();
    return app;
  }
  Window window_handle(const std::string& label) {
    Window handle;
    handle.core_ = shared_from_this();
    handle.label_ = label;
    return handle;
  }
  // Calls the window-event handler for the window `label`.
  void window_event_for(const std::string& label, WindowEvent& ev);
  // application_linux.cpp: runs the exit hooks, removes the trays, closes the windows.
  void finish_exit();
};

}  // namespace detail

// framework_ops.cpp: the framework's own operations ("window|…", "event|…").
const Dispatcher& framework_dispatcher();

// asset_scheme_linux.cpp: serves vornw://localhost/ from the asset table.
void serve_asset(WebKitURISchemeRequest* request, gpointer core);

// invoke_path_linux.cpp: the web view's user messages (calls, frame resets, label).
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer window_core);

// navigation_linux.cpp: the web view's navigation signals.
// Loads `uri` into the window's top frame: an embedded page loaded so is the
// window's own load, which the navigation decisions let through.
void load_page(detail::WindowCore& w, const std::string& uri);
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer window_core);
// The view's real input events (mouse buttons, keys), counted for UserInput.
gboolean on_input_event(GtkWidget*, GdkEvent* event, gpointer window_core);
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer window_core);
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer window_core);

// web_context_linux.cpp: gives the process its own file-creation mask back once a
// page has committed (the engine's processes have started by then).
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer window_core);

#ifdef VORNW_TESTING
// window_ops_linux.cpp: answers every script of evaluate_for_testing still
// running in the window with the error `why`.
void end_scripts_for_testing(detail::WindowCore& w, const std::string& why);
#endif

// web_context_linux.cpp: the engine's context for every web view of the application.
Status create_web_context(detail::AppCore& core);

// message_boxes_linux.cpp: message boxes as GTK dialogs, on the main thread.
void install_message_box_presenter(std::weak_ptr<detail::AppCore> core);
// message_boxes_linux.cpp: the dialog of one message box, with its kind's icon.
GtkWidget* build_message_dialog(std::string_view title, std::string_view text, platform::MessageBoxKind kind);

// icon_pixbuf_linux.cpp: an icon as a new pixbuf (the caller unrefs it); null when
// the icon is not well formed.
GdkPixbuf* pixbuf_of(const Icon& icon);

// window_ops_linux.cpp: the window manager's functions (resize, maximize), the size
// and the minimum size from the window's settings.
void apply_functions(detail::WindowCore& w);
void apply_size(detail::WindowCore& w);
void apply_min_size(detail::WindowCore& w);

// window_ops_linux.cpp: the page address of an embedded page name or an absolute URL.
std::string page_uri(const std::string& url);

}  // namespace vornw::framework
