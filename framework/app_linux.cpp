// The application and its windows over GTK 3 and WebKitGTK.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib's macros clash with ordinary names.
#undef Status
#undef None
#undef Bool
#undef Always
#undef Success
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "framework/app.h"
#include "framework/dispatch.h"
#include "platform/message_box.h"

namespace vornw::framework {

namespace {

// Runs a desktop program whose windows hold web views. Builder collects settings in an AppCore,
// run_loop brings up GTK and WebKit around it, and App and Window are light handles back to that
// core. GTK work from other threads goes through a queue that is emptied on the main thread. A
// page's call arrives as a user message, passes the access check and is answered through a
// Responder; events go the other way, to the frames that listen. Windows and trays can be created
// once run_loop has marked the core as running.
constexpr std::string_view kScheme = "vornw";

// Follows the kernel's link to the running binary, so the result does not depend on the working
// directory: a program at /opt/x/bin/app yields /opt/x/bin. If the link cannot be read, the
// current directory stands in. run_loop builds the default web extension folder from it.
std::string program_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

bool valid_label(std::string_view label) {
  if (label.empty()) return false;
  return std::ranges::all_of(label, [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// An address that does not parse gets the text "null", the way browsers write an opaque origin.
std::string origin_of(std::string_view url) {
  auto parsed = parse_url(url);
  return parsed ? parsed->origin() : std::string("null");
}

}  // namespace

bool valid_event_name(std::string_view name) { return valid_label(name); }

namespace detail {

// One page-side subscription. The pair of frame_id and handler identifies it on removal; handler
// is a number chosen by the page.
struct Listener {
  std::uint64_t frame_id;
  std::string event;
  std::uint64_t handler;
  std::string origin;
};

// State of one window, owned by the map in AppCore. The GTK signal handlers receive a raw pointer
// to it, so it has to stay in that map as long as the widgets can still signal.
struct WindowCore {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WindowSettings settings;
  bool resizable = true;
  bool maximizable = true;
  bool always_on_top = false;
  // The content size last asked for, in logical units and with fractions kept. It is rounded only
  // when handed to GTK, and Window::inner_size returns it unrounded.
  double width = 0, height = 0;
  std::optional<std::pair<double, double>> min_size;
  // Set by on_destroy before the window leaves the map. Code that still holds a shared_ptr checks
  // it before touching the widgets, which are gone by then.
  std::atomic<bool> destroyed{false};
  // The latest address judged by navigation_allowed, with its verdict in last_allowed.
  std::string last_navigation;
  bool last_allowed = false;
  std::vector<Listener> listeners;  // main thread only
  // Weak because AppCore owns the windows; a strong pointer here would form a cycle and neither
  // side would be freed.
  std::weak_ptr<AppCore> app;
};

// State of one tray icon and its menu. The core owns it through its trays map, and the GTK
// callbacks hold a raw pointer to it.
struct TrayCore {
  TraySettings settings;
  GtkStatusIcon* icon = nullptr;
  GtkWidget* menu = nullptr;
  // Maps each clickable menu widget to its entry id, which is how an activation finds the id to
  // report. Separators are not entered.
  std::map<GtkWidget*, std::string> items;
  std::weak_ptr<AppCore> app;
};

// The shared heart of the application. Builder fills it before it runs; afterwards windows, trays,
// exit hooks and the job queue are each guarded by a mutex of their own, while GTK objects are
// handled on the main thread.
struct AppCore : std::enable_shared_from_this<AppCore> {
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  InvokeHandler invoke;
  WindowEventHandler window_event;
  SetupStep setup;
  AppConfig config;
  AccessControl acl;
  std::string csp;
  std::optional<Icon> icon;
  std::size_t task_threads = 4;
  std::string webext_dir;
  std::string test_proxy, test_certificate;
  std::vector<std::string> test_hosts;
  std::unique_ptr<TaskPool> tasks;
  std::unique_ptr<BlockingPool> blocking;

  // Written before running becomes true, and on_main reads running first, so no thread compares
  // itself with an unset id.
  std::thread::id main_thread;
  std::atomic<bool> running{false};
  // Turned on once by App::exit. From then on, calls from other threads fail at once instead of
  // waiting for a loop that is ending.
  std::atomic<bool> exiting{false};
  int exit_code = 0;
  WebKitWebContext* context = nullptr;

  mutable std::mutex windows_mutex;
  // The transparent comparator std::less<> lets find take a string_view without building a
  // std::string.
  std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> windows;

  mutable std::mutex trays_mutex;
  std::map<std::string, std::shared_ptr<TrayCore>, std::less<>> trays;

  std::mutex hooks_mutex;
  std::vector<std::function<void()>> exit_hooks;

  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  // True while an idle source is waiting to run drain. Guarded by queue_mutex together with queue,
  // so ten posts in a row add one source, not ten.
  bool drain_scheduled = false;

  bool on_main() const { return running.load() && std::this_thread::get_id() == main_thread; }

  // Returns a shared_ptr copy, so the window's state outlives the lock even if the window is
  // destroyed meanwhile. The mutex is not recursive: do not call this while holding windows_mutex.
  std::shared_ptr<WindowCore> find(std::string_view label) const {
    std::lock_guard lock(windows_mutex);
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }

  std::shared_ptr<WindowCore> find_view(WebKitWebView* view) const {
    std::lock_guard lock(windows_mutex);
    for (const auto& [l, w] : windows)
      if (w->view == view) return w;
    return nullptr;
  }

  void post(std::function<void()> job);
  static gboolean drain(gpointer data);

  // Runs fn on the main thread and waits for its result.
  template <class R>
  R call(std::function<R()> fn) {
    // On the main thread the job runs in place. Queueing it and then waiting would deadlock, since
    // this same thread has to empty the queue. This test also precedes the one for exiting, so
    // that finish_exit can still remove trays and act on windows.
    if (on_main()) return fn();
    // R has to be buildable from std::unexpected<std::string>, as Status and Result are; that is
    // how the refusal reaches the caller.
    if (!running.load() || exiting.load()) return R(std::unexpected<std::string>("application is not running"));
    // Held by shared_ptr because std::function needs a copyable callable and std::promise cannot
    // be copied.
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post([promise, fn = std::move(fn)] { promise->set_value(fn()); });
    return future.get();
  }

  // The label is looked up inside the main-thread job, not by the caller, so a window that closes
  // while the job is queued gives an error and not a stale pointer. The local shared_ptr keeps the
  // state alive while fn runs, even when fn destroys the window.
  template <class R>
  R with_window(const std::string& label, std::function<R(WindowCore&)> fn) {
    return call<R>([this, label, fn = std::move(fn)]() -> R {
      auto w = find(label);
      if (!w || w->destroyed) return R(std::unexpected<std::string>(fmt::format("window {} is closed", label)));
      return fn(*w);
    });
  }

  void deliver(WindowCore& w, const std::string& event, const std::string& payload);
  Status emit_checked(std::shared_ptr<WindowCore> target, std::string_view event, const Json& payload);
  void handle_invoke(WindowCore& w, WebKitUserMessage* message);
  void handle_framework_op(WindowCore& w, const std::string& name, const Json& args, const Caller& caller,
                           const Responder& responder);
  void close_requested(WindowCore& w, bool programmatic);
  // Relies on shared_from_this, so the core must already be owned by a shared_ptr. That holds from
  // run_loop or build_headless_for_testing on, but not while Builder still has it in a unique_ptr.
  App app_handle() {
    App app;
    app.core_ = shared_from_this();
    return app;
  }
  // Calls the window-event handler for the window `label`; exceptions stay here.
  void window_event_for(const std::string& label, WindowEvent& ev) {
    if (!window_event) return;
    Window handle;
    handle.core_ = shared_from_this();
    handle.label_ = label;
    try {
      window_event(handle, ev);
    } catch (...) {
    }
  }
  void finish_exit();
};

// May be called from any thread. Jobs run in the order they were posted, and it returns without
// waiting.
void AppCore::post(std::function<void()> job) {
  std::lock_guard lock(queue_mutex);
  queue.push_back(std::move(job));
  if (drain_scheduled) return;
  drain_scheduled = true;
  // A heap copy of the shared_ptr travels as the callback data and keeps the core alive until GLib
  // drops the source; the destroy notifier then deletes it.
  auto* holder = new std::shared_ptr<AppCore>(shared_from_this());
  // G_PRIORITY_DEFAULT puts the jobs on a level with ordinary events. At the usual idle priority
  // they would wait until the loop had nothing else to do.
  g_idle_add_full(G_PRIORITY_DEFAULT, drain, holder, [](gpointer p) { delete static_cast<std::shared_ptr<AppCore>*>(p); });
}

gboolean AppCore::drain(gpointer data) {
  auto& core = *static_cast<std::shared_ptr<AppCore>*>(data);
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(core->queue_mutex);
    // The jobs are taken out in one swap and run without the lock, so a job may itself call post.
    jobs.swap(core->queue);
    // Cleared before the jobs run, because a job can open a nested loop, as gtk_dialog_run does.
    // Posts made during that time then add a new source, which the nested loop can dispatch; left
    // true, they would sit until the dialog closed.
    core->drain_scheduled = false;
  }
  for (auto& job : jobs) {
    // A throwing job must neither unwind through GLib's C frames nor keep the remaining jobs from
    // running.
    try {
      job();
    } catch (...) {
    }
  }
  // One source serves one batch; the next post adds a new one.
  return G_SOURCE_REMOVE;
}

}  // namespace detail

using detail::AppCore;
using detail::WindowCore;

namespace {

// ---- the embedded pages -----------------------------------------------------

void serve_asset_or_throw(WebKitURISchemeRequest* request, AppCore* core);

// No exception leaves an engine callback.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  try {
    serve_asset_or_throw(request, static_cast<AppCore*>(data));
  } catch (const std::exception& e) {
    // The request still needs an answer, or the page would wait for it, so the exception text
    // becomes a load error.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

void serve_asset_or_throw(WebKitURISchemeRequest* request, AppCore* core) {
  auto url = parse_url(webkit_uri_scheme_request_get_uri(request));
  std::string body;
  std::string mime = "text/plain";
  int status = 200;
  if (!url || url->host != "localhost" || url->port || !core->config.assets) {
    status = 404;
    body = "Not Found";
  } else {
    auto asset = load_asset(*core->config.assets, url->path);
    if (!asset) {
      status = 404;
      body = "Not Found";
    } else {
      body = std::move(asset->content);
      mime = asset->mime_type;
    }
  }
  // Copies the body, and the stream takes its own reference to the bytes, so the references
  // dropped at the end do not cut short a response that is still being read.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  // The policy text is computed once in run_loop. An empty one means that no header is sent.
  if (!core->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", core->csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes ownership of the headers, which is why they are not freed with the other
  // objects below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- web view signals ---------------------------------------------------------

void send_reply(WebKitUserMessage* message, bool ok, const std::string& text) {
  WebKitUserMessage* reply = webkit_user_message_new("vornw-reply", g_variant_new("(bs)", ok, text.c_str()));
  webkit_user_message_send_reply(message, reply);
}

gboolean on_user_message_or_throw(WebKitUserMessage* message, WindowCore* w);

// No exception leaves an engine callback; a call whose handling threw is
// answered by its channel (dropped) or not at all when it never got one.
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  try {
    return on_user_message_or_throw(message, static_cast<WindowCore*>(data));
  } catch (...) {
    return FALSE;
  }
}

// Sorts messages from the web process by name. TRUE claims a message and FALSE leaves it to
// WebKit's default handling.
gboolean on_user_message_or_throw(WebKitUserMessage* message, WindowCore* w) {
  auto core = w->app.lock();
  if (!core) return FALSE;
  std::string name = webkit_user_message_get_name(message);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (name == "vornw-invoke") {
    core->handle_invoke(*w, message);
    return TRUE;
  }
  // The variant type is checked first because g_variant_get on a mismatched format is a
  // programming error in GLib, not a failure that can be caught.
  if (name == "vornw-frame-reset" && params && g_variant_is_of_type(params, G_VARIANT_TYPE("(t)"))) {
    guint64 frame = 0;
    g_variant_get(params, "(t)", &frame);
    // Subscriptions of the reset frame are dropped, so later events are not addressed to handlers
    // that belonged to its earlier document.
    std::erase_if(w->listeners, [&](const detail::Listener& l) { return l.frame_id == frame; });
    return TRUE;
  }
  if (name == "vornw-page") {
    // Answers with the window's label, which tells the page side where it is running.
    send_reply(message, true, w->label);
    return TRUE;
  }
  return FALSE;
}

// Top-level navigations. The engine's navigation decisions do not tell a
// frame's navigation from the page's own, so the page's navigations are decided
// by their address: when the web view's address changes (a provisional load
// starts or is redirected) and, authoritatively, when the main frame's main
// resource answers, where a refusal stops the load before anything commits.
// Each address is decided once.
bool navigation_allowed(WindowCore& w, const std::string& uri) {
  // Only the latest address is remembered. The change signal and the response decision for one
  // load therefore ask the hook once, whereas visiting A, then B, then A asks it three times.
  if (w.last_navigation == uri) return w.last_allowed;
  bool allowed = false;
  try {
    auto url = parse_url(uri);
    allowed = url && w.settings.on_navigation(*url);
  } catch (...) {
    allowed = false;
  }
  w.last_navigation = uri;
  w.last_allowed = allowed;
  return allowed;
}

// The early check: it runs on each change of the view's address, redirects included, and stops the
// load on a refusal.
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  if (!w->settings.on_navigation) return;
  const char* uri = webkit_web_view_get_uri(view);
  // A view that has not loaded anything yet has no address, and a null pointer must not become a
  // std::string.
  if (!uri) return;
  if (!navigation_allowed(*w, uri)) webkit_web_view_stop_loading(view);
}

// Handles two kinds of decision: responses, where the main frame's address is judged, and requests
// for a new window, which are always turned down. FALSE hands the decision back to WebKit's
// default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Subframes and other resources are not put to the hook; it judges the page's own address.
    if (!w->settings.on_navigation || !webkit_response_policy_decision_is_main_frame_main_resource(response))
      return FALSE;
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (!uri || navigation_allowed(*w, uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // No second web view is opened. The address goes to on_new_window instead, and the program
  // decides what to do with it.
  webkit_policy_decision_ignore(decision);
  if (w->settings.on_new_window) {
    try {
      w->settings.on_new_window(uri);
    } catch (...) {
    }
  }
  return TRUE;
}

// Returning null tells WebKit that no new view was made. The hook still hears the requested
// address.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  if (w->settings.on_new_window) {
    try {
      w->settings.on_new_window(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    } catch (...) {
    }
  }
  return nullptr;
}

// TRUE stops GTK from destroying the window by itself. close_requested does that instead, after
// the event handler has had its chance to prevent it.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  auto core = w->app.lock();
  if (!core) return FALSE;
  core->close_requested(*w, false);
  return TRUE;
}

// Runs for every way a window can end, whether by closing, by Window::destroy or during exit, and
// takes it out of the map.
void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  auto core = w->app.lock();
  if (!core) return;
  // The map may hold the last reference. Without this copy, erasing the entry would free w while
  // the code below still uses it. The lookup also has to come before the lock, as find takes the
  // same mutex.
  std::shared_ptr<WindowCore> keep = core->find(w->label);
  w->destroyed = true;
  {
    std::lock_guard lock(core->windows_mutex);
    auto it = core->windows.find(w->label);
    // The pointer comparison makes sure that only this window's own entry is erased, not another
    // one registered under the same label.
    if (it != core->windows.end() && it->second.get() == w) core->windows.erase(it);
  }
  // During exit the windows are torn down in bulk, and the program is not told about each one.
  if (!core->exiting.load()) {
    WindowEvent ev(WindowEventKind::destroyed);
    core->window_event_for(w->label, ev);
  }
}

// Connected to both focus-in and focus-out; event->in tells them apart. The program's handler
// hears first, then the listening frames. FALSE lets GTK go on with its own focus handling.
gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  auto core = w->app.lock();
  if (!core || w->destroyed) return FALSE;
  bool focused = event->in != 0;
  WindowEvent ev(WindowEventKind::focused, focused);
  core->window_event_for(w->label, ev);
  core->deliver(*w, "vornw://focus-changed", Json{{"focused", focused}, {"label", w->label}}.dump());
  return FALSE;
}

gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  // A window manager may maximize a window despite the hints, so the state is undone afterwards.
  // Testing changed_mask limits this to the moment of the change and skips unrelated state events.
  if (!w->maximizable && (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) &&
      (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED))
    gtk_window_unmaximize(GTK_WINDOW(widget));
  return FALSE;
}

// Tells the window manager which controls to offer. Next to GDK_FUNC_ALL, the other bits name
// functions to take away, so ALL | RESIZE means everything except resizing.
void apply_functions(WindowCore& w) {
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  // Before realization there is no GdkWindow. on_realize calls this again, so a setting made
  // earlier still takes effect.
  if (!gdk) return;
  if (w.maximizable && w.resizable)
    gdk_window_set_functions(gdk, GDK_FUNC_ALL);
  else if (w.maximizable)
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_RESIZE));
  else
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE |
                                                              (w.resizable ? 0 : GDK_FUNC_RESIZE)));
}

void on_realize(GtkWidget*, gpointer data) { apply_functions(*static_cast<WindowCore*>(data)); }

// Applies the stored size under the current resize rule. The size request on the view acts as a
// floor: the full size for a fixed window, the minimum size if one is set, and -1 for no floor.
void apply_size(WindowCore& w) {
  int width = static_cast<int>(std::lround(w.width));
  int height = static_cast<int>(std::lround(w.height));
  if (!w.resizable) {
    // GTK sizes a non-resizable window to what its content requests, so the wanted size has to be
    // requested by the view; the resize call below would not be enough.
    gtk_widget_set_size_request(GTK_WIDGET(w.view), width, height);
  } else if (w.min_size) {
    gtk_widget_set_size_request(GTK_WIDGET(w.view), static_cast<int>(std::lround(w.min_size->first)),
                                static_cast<int>(std::lround(w.min_size->second)));
  } else {
    gtk_widget_set_size_request(GTK_WIDGET(w.view), -1, -1);
  }
  // gtk_window_resize accepts only positive sizes, hence the floor of 1. A width of 0.4 rounds to
  // 0 and becomes 1.
  gtk_window_resize(GTK_WINDOW(w.window), std::max(width, 1), std::max(height, 1));
}

// Sets or clears the window manager's minimum, then repeats apply_size, because the view's size
// request depends on min_size too.
void apply_min_size(WindowCore& w) {
  if (w.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(std::lround(w.min_size->first));
    geometry.min_height = static_cast<int>(std::lround(w.min_size->second));
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  } else {
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, nullptr, static_cast<GdkWindowHints>(0));
  }
  apply_size(w);
}

// GDK reports logical units, while Monitor carries physical pixels plus the scale. A 1920 by 1080
// area at scale 2 becomes 3840 by 2160, and its origin is multiplied in the same way.
Monitor to_monitor(GdkMonitor* m) {
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return Monitor{model ? model : "", r.x * scale, r.y * scale, r.width * scale, r.height * scale,
                 static_cast<double>(scale)};
}

std::string page_uri(const std::string& url) {
  auto parsed = parse_url(url);
  if (parsed && !parsed->scheme.empty() && url.find("://") != std::string::npos) return url;
  std::string path = url;
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  return fmt::format("{}://localhost/{}", kScheme, path);
}

}  // namespace

namespace detail {

// Sends one message to the page listing every matching frame and handler pair, so the payload
// crosses to the web process once however many listeners there are. It must run on the main thread
// because it reads listeners and uses the view.
void AppCore::deliver(WindowCore& w, const std::string& event, const std::string& payload) {
  if (w.destroyed) return;
  GVariantBuilder targets;
  g_variant_builder_init(&targets, G_VARIANT_TYPE("a(tt)"));
  bool any = false;
  for (const auto& l : w.listeners) {
    if (l.event != event) continue;
    g_variant_builder_add(&targets, "(tt)", static_cast<guint64>(l.frame_id), static_cast<guint64>(l.handler));
    any = true;
  }
  if (!any) {
    // A builder that never ends up in a variant has to be cleared by hand. In the other branch
    // g_variant_new consumes it.
    g_variant_builder_clear(&targets);
    return;
  }
  GVariant* params = g_variant_new("(sssa(tt))", event.c_str(), w.label.c_str(), payload.c_str(), &targets);
  webkit_web_view_send_message_to_page(w.view, webkit_user_message_new("vornw-event", params), nullptr, nullptr,
                                       nullptr);
}

// The program's handler runs first and may prevent the close. The page is only notified: the
// message is sent without waiting, so a listener there cannot hold the window open by its answer.
void AppCore::close_requested(WindowCore& w, bool) {
  WindowEvent ev(WindowEventKind::close_requested);
  window_event_for(w.label, ev);
  deliver(w, "vornw://close-requested", Json{{"label", w.label}}.dump());
  // The handler may already have destroyed the window itself, so the flag is read again after it.
  if (!ev.close_prevented() && !w.destroyed) gtk_widget_destroy(w.window);
}

// Takes a page's call from raw message to answer. The steps are shape check, Responder, access
// check, payload parsing and dispatch, and every refusal on the way is sent back to the page as a
// rejection.
void AppCore::handle_invoke(WindowCore& w, WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  // The fields are command name, payload as JSON text, a flag for binary payloads, frame address,
  // main frame flag and frame id.
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ssbsbt)"))) {
    send_reply(message, false, json_string("invalid call"));
    return;
  }
  const char* cmd = nullptr;
  const char* payload_text = nullptr;
  const char* frame_uri = nullptr;
  gboolean bytes = FALSE, main_frame = FALSE;
  guint64 frame_id = 0;
  // The &s formats lend pointers into the message instead of copying, so the strings are valid
  // only while the message lives. What has to last is copied into name and caller.
  g_variant_get(params, "(&s&sb&sbt)", &cmd, &payload_text, &bytes, &frame_uri, &main_frame, &frame_id);
  std::string name = cmd;

  // A command may answer long after this signal handler has returned, so the message gets a
  // reference of its own, released once the reply has been sent.
  g_object_ref(message);
  // Weak, so that a Responder kept by a slow command does not keep the whole application alive.
  std::weak_ptr<AppCore> weak = shared_from_this();
  Responder::Sink sink = [weak, message](bool ok, std::string text) {
    auto core = weak.lock();
    if (!core) return;
    // Commands may answer from a worker thread, but the reply has to be sent on the main thread.
    // Off it, the reply is posted as a job.
    if (core->on_main()) {
      send_reply(message, ok, text);
      g_object_unref(message);
      return;
    }
    core->post([message, ok, text = std::move(text)] {
      send_reply(message, ok, text);
      g_object_unref(message);
    });
  };
  Responder responder(std::move(sink), fmt::format("Command {} was dropped without an answer", name));

  Caller caller;
  caller.window_label = w.label;
  caller.frame_url = frame_uri;
  caller.main_frame = main_frame;
  caller.frame_id = frame_id;
  caller.app_core = shared_from_this();
  caller.has_window = true;

  // Judged by window label, frame address and command name, before the payload is parsed, so a
  // refused call costs no parsing and reaches no handler.
  auto decision = acl.check(w.label, caller.frame_url, name);
  if (decision != AccessDecision::allowed) {
    responder.reject(AccessControl::refusal_text(name));
    return;
  }

  Payload payload;
  try {
    Json parsed = Json::parse(payload_text);
    if (bytes) {
      // Binary payloads arrive as a JSON array of numbers, one per byte: [72, 105] gives two
      // bytes. An element that is not a number makes get throw, which ends in the rejection below.
      std::vector<std::uint8_t> raw;
      for (const auto& b : parsed) raw.push_back(static_cast<std::uint8_t>(b.get<int>()));
      payload.value = std::move(raw);
    } else {
      payload.value = std::move(parsed);
    }
  } catch (const std::exception&) {
    responder.reject(fmt::format("invalid payload for command {}", name));
    return;
  }

  // These prefixes are reserved: such names go to the framework even when it does not know them,
  // and the program's own handler never sees them.
  if (is_framework_operation(name) || name.starts_with("window|") || name.starts_with("event|")) {
    static const Json empty = Json::object();
    const Json* args = payload.json();
    // Arguments of any other shape count as an empty object, so each operation reports its missing
    // arguments in its own words.
    handle_framework_op(w, name, args && args->is_object() ? *args : empty, caller, responder);
    return;
  }

  bool handled = false;
  Responder keep = responder;  // the call stays answerable while the handler runs
  try {
    // The handler returns false for a command it does not know, and without a handler every
    // command is unknown. Both cases end in the not found rejection.
    if (invoke) handled = invoke(Invocation{name, std::move(payload), std::move(caller), responder});
  } catch (...) {
    keep.reject(command::body_failure(name, command::exception_text(std::current_exception())));
    return;
  }
  if (!handled) keep.reject(fmt::format("Command {} not found", name));
}

// Carries out the built-in event and window operations. Results are sent as JSON text, so an
// operation without a result answers null. It runs on the main thread, which makes the Window
// calls below execute in place.
void AppCore::handle_framework_op(WindowCore& w, const std::string& name, const Json& args, const Caller& caller,
                                  const Responder& responder) {
  // A missing key and a value of the wrong type look the same to the caller: both give nullopt.
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto number_arg = [&](const char* key) -> std::optional<double> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  if (name == kEventListen) {
    auto event = text_arg("event");
    auto handler = number_arg("handler");
    if (!event || !valid_event_name(*event)) {
      responder.reject(fmt::format("invalid event name: {}", event.value_or("")));
      return;
    }
    // The id is turned into an unsigned integer below, and converting a negative double would be
    // undefined.
    if (!handler || *handler < 0) {
      responder.reject("invalid listener id");
      return;
    }
    auto id = static_cast<std::uint64_t>(*handler);
    w.listeners.push_back({caller.frame_id, *event, id, origin_of(caller.frame_url)});
    // The handler number doubles as the listener id: a page that registers handler 7 gets 7 back
    // and passes it to unlisten later.
    responder.resolve(std::to_string(id));
    return;
  }
  if (name == kEventUnlisten) {
    auto id = number_arg("id");
    if (id)
      std::erase_if(w.listeners, [&](const Listener& l) {
        // The frame id is compared as well, because frames number their handlers independently;
        // one frame cannot remove another's listener 7.
        return l.frame_id == caller.frame_id && l.handler == static_cast<std::uint64_t>(*id);
      });
    // Removing an unknown or missing id also succeeds, so a page may unlisten twice.
    responder.resolve("null");
    return;
  }
  App app;
  app.core_ = shared_from_this();
  // Without a label the operation applies to the window the call came from.
  std::string label = text_arg("label").value_or(w.label);
  auto target = app.get_window(label);
  // Answered before the target is checked, since listing does not depend on any one window.
  if (name == "window|list") {
    Json labels = Json::array();
    for (const auto& win : app.windows()) labels.push_back(win.label());
    responder.resolve(labels.dump());
    return;
  }
  if (!target) {
    responder.reject(fmt::format("window {} not found", label));
    return;
  }
  auto finish = [&](const Status& s) {
    if (s)
      responder.resolve("null");
    else
      responder.reject(s.error());
  };
  auto need_bool = [&]() -> std::optional<bool> {
    auto it = args.find("value");
    if (it == args.end() || !it->is_boolean()) {
      responder.reject(fmt::format("invalid args `value` for command `{}`: expected a boolean", name));
      return std::nullopt;
    }
    return it->get<bool>();
  };
  // Names the first argument at fault: with a valid width and no height the message speaks of
  // height, with both missing it speaks of width.
  auto need_pair = [&](const char* a, const char* b) -> std::optional<std::pair<double, double>> {
    auto x = number_arg(a), y = number_arg(b);
    if (!x || !y) {
      responder.reject(fmt::format("invalid args `{}` for command `{}`: expected a number", x ? b : a, name));
      return std::nullopt;
    }
    return std::make_pair(*x, *y);
  };
  const Window& t = *target;
  if (name == "window|show") return finish(t.show());
  if (name == "window|hide") return finish(t.hide());
  if (name == "window|minimize") return finish(t.minimize());
  if (name == "window|unminimize") return finish(t.unminimize());
  if (name == "window|maximize") return finish(t.maximize());
  if (name == "window|unmaximize") return finish(t.unmaximize());
  if (name == "window|set_focus") return finish(t.set_focus());
  if (name == "window|center") return finish(t.center());
  if (name == "window|close") {
    // Answered before the window closes, because closing takes the page waiting for the reply with
    // it. The outcome of the close is therefore not reported.
    responder.resolve("null");
    (void)t.close();
    return;
  }
  if (name == "window|destroy") {
    // Same order as for close: once the window is destroyed, no page is left to receive the
    // answer.
    responder.resolve("null");
    (void)t.destroy();
    return;
  }
  if (name == "window|start_dragging") return finish(t.start_dragging());
  if (name == "window|set_always_on_top") {
    if (auto v = need_bool()) finish(t.set_always_on_top(*v));
    return;
  }
  if (name == "window|set_resizable") {
    if (auto v = need_bool()) finish(t.set_resizable(*v));
    return;
  }
  if (name == "window|set_maximizable") {
    if (auto v = need_bool()) finish(t.set_maximizable(*v));
    return;
  }
  if (name == "window|set_size") {
    if (auto p = need_pair("width", "height")) finish(t.set_size(p->first, p->second));
    return;
  }
  if (name == "window|set_min_size") {
    if (auto p = need_pair("width", "height")) finish(t.set_min_size(*p));
    return;
  }
  if (name == "window|set_position") {
    // Positions are whole pixels, so fractions are rounded: 10.6 becomes 11.
    if (auto p = need_pair("x", "y"))
      finish(t.set_position(static_cast<int>(std::lround(p->first)), static_cast<int>(std::lround(p->second))));
    return;
  }
  // Reads the stored size, so fractions set earlier come back to the page.
  if (name == "window|inner_size") {
    auto size = t.inner_size();
    if (!size) return responder.reject(size.error());
    return responder.resolve(Json{{"height", size->second}, {"width", size->first}}.dump());
  }
  if (name == "window|is_minimized" || name == "window|is_visible") {
    auto v = name == "window|is_minimized" ? t.is_minimized() : t.is_visible();
    if (!v) return responder.reject(v.error());
    return responder.resolve(*v ? "true" : "false");
  }
  responder.reject(fmt::format("Command {} not found", name));
}

// Tears everything down on the main thread and ends the loop. Hooks run first, while trays and
// windows still exist; then trays, then windows, and at last the loop is told to quit.
void AppCore::finish_exit() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(hooks_mutex);
    // Swapped out so that hooks run without the lock. A hook may call on_exit without deadlocking,
    // but what it adds comes too late to run.
    hooks.swap(exit_hooks);
  }
  for (auto& hook : hooks) {
    try {
      hook();
    } catch (...) {
    }
  }
  // The ids are copied first because remove_tray takes trays_mutex and erases from the map being
  // walked.
  std::vector<std::string> tray_ids;
  {
    std::lock_guard lock(trays_mutex);
    for (auto& [id, t] : trays) tray_ids.push_back(id);
  }
  App self = app_handle();
  for (const auto& id : tray_ids) self.remove_tray(id);
  // Copied for the same reason: destroying a widget runs on_destroy, which locks windows_mutex and
  // erases the entry.
  std::vector<std::shared_ptr<WindowCore>> all;
  {
    std::lock_guard lock(windows_mutex);
    for (auto& [l, w] : windows) all.push_back(w);
  }
  for (auto& w : all)
    if (!w->destroyed) gtk_widget_destroy(w->window);
  gtk_main_quit();
}

// Checks the name and serializes on the calling thread, so those errors reach the caller directly.
// Success means the event was queued, not that a page received it.
Status AppCore::emit_checked(std::shared_ptr<WindowCore> target, std::string_view event, const Json& payload) {
  if (!valid_event_name(event)) return fail(fmt::format("invalid event name: {}", event));
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8.
    text = payload.dump();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // The queued job does not prolong the window's life; if the window is gone by then, the event is
  // dropped without an error.
  std::weak_ptr<WindowCore> weak = target;
  post([self = shared_from_this(), weak, event = std::string(event), text = std::move(text)] {
    if (auto w = weak.lock()) self->deliver(*w, event, text);
  });
  return {};
}

}  // namespace detail

// ---- Window -------------------------------------------------------------------

const std::string& Window::label() const { return label_; }

App Window::app() const {
  App a;
  a.core_ = core_;
  return a;
}

// Wraps a body into a main-thread job for this window and returns its Status. Arguments are
// captured by value, the window is available as w, and a return inside the body leaves the job,
// not just the block. The variadic form lets the body contain commas.
#define VORNW_WINDOW_OP(...)                                                      \
  return core_->with_window<Status>(label_, [=, this](WindowCore& w) -> Status { \
    (void)this;                                                                   \
    __VA_ARGS__;                                                                  \
    return {};                                                                    \
  })

// Showing alone may leave the window behind others; presenting also raises it and asks for focus.
Status Window::show() const {
  VORNW_WINDOW_OP({
    gtk_widget_show_all(w.window);
    gtk_window_present(GTK_WINDOW(w.window));
  });
}
Status Window::hide() const { VORNW_WINDOW_OP(gtk_widget_hide(w.window)); }
Status Window::minimize() const { VORNW_WINDOW_OP(gtk_window_iconify(GTK_WINDOW(w.window))); }
Status Window::unminimize() const { VORNW_WINDOW_OP(gtk_window_deiconify(GTK_WINDOW(w.window))); }
Status Window::maximize() const { VORNW_WINDOW_OP(gtk_window_maximize(GTK_WINDOW(w.window))); }
Status Window::unmaximize() const { VORNW_WINDOW_OP(gtk_window_unmaximize(GTK_WINDOW(w.window))); }
// The second step moves the keyboard focus into the web view, so typing goes to the page and not
// just to the frame around it.
Status Window::set_focus() const {
  VORNW_WINDOW_OP({
    gtk_window_present_with_time(GTK_WINDOW(w.window), GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
  });
}
// Centres on the monitor the window is on, or on the primary one before it has a GdkWindow, with
// the first monitor as fallback. A width of 800 on a monitor 1920 wide at x 0 gives x = (1920 -
// 800) / 2 = 560. A window larger than the monitor starts at the monitor's corner, because the
// offset is kept from going below 0.
Status Window::center() const {
  VORNW_WINDOW_OP({
    GdkDisplay* display = gtk_widget_get_display(w.window);
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    GdkMonitor* m = gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
    if (!m) m = gdk_display_get_monitor(display, 0);
    if (!m) {
      // With no monitor known, the choice is left to GTK and the window manager.
      gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
      return {};
    }
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    gtk_window_move(GTK_WINDOW(w.window), r.x + std::max(0, (r.width - width) / 2),
                    r.y + std::max(0, (r.height - height) / 2));
  });
}
// Takes the same path as the user's close button, so the event handler may prevent it. Success
// means the request was handled, not that the window is gone.
Status Window::close() const {
  return core_->with_window<Status>(label_, [core = core_](WindowCore& w) -> Status {
    core->close_requested(w, true);
    return {};
  });
}
// Skips the close request, so the handler cannot prevent it. The destroyed event still follows
// through on_destroy.
Status Window::destroy() const { VORNW_WINDOW_OP(gtk_widget_destroy(w.window)); }
// Hands the move over to the window manager, starting from the pointer's present position and
// treating button 1 as held. It is meant to be called while the user is pressing that button.
Status Window::start_dragging() const {
  VORNW_WINDOW_OP({
    GdkDisplay* display = gtk_widget_get_display(w.window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, GDK_CURRENT_TIME);
  });
}
Status Window::set_always_on_top(bool on) const {
  VORNW_WINDOW_OP({
    w.always_on_top = on;
    gtk_window_set_keep_above(GTK_WINDOW(w.window), on);
  });
}
// The stored flag has to change first: apply_size picks its size floor by it, and apply_functions
// picks the controls to offer.
Status Window::set_resizable(bool on) const {
  VORNW_WINDOW_OP({
    w.resizable = on;
    gtk_window_set_resizable(GTK_WINDOW(w.window), on);
    apply_size(w);
    apply_functions(w);
  });
}
Status Window::set_maximizable(bool on) const {
  VORNW_WINDOW_OP({
    w.maximizable = on;
    apply_functions(w);
  });
}
Status Window::set_title(std::string title) const {
  VORNW_WINDOW_OP(gtk_window_set_title(GTK_WINDOW(w.window), title.c_str()));
}
Status Window::set_size(double width, double height) const {
  VORNW_WINDOW_OP({
    w.width = width;
    w.height = height;
    apply_size(w);
  });
}
// nullopt removes the minimum.
Status Window::set_min_size(std::optional<std::pair<double, double>> size) const {
  VORNW_WINDOW_OP({
    w.min_size = size;
    apply_min_size(w);
  });
}
// Takes physical pixels, while GTK moves in logical units: x = 301 at scale 2 moves to 150. The
// division drops the remainder, so outer_position then reports 300.
Status Window::set_position(int x, int y) const {
  VORNW_WINDOW_OP({
    int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
    gtk_window_move(GTK_WINDOW(w.window), x / scale, y / scale);
  });
}
Status Window::set_zoom(double factor) const { VORNW_WINDOW_OP(webkit_web_view_set_zoom_level(w.view, factor)); }
// Several sizes of one icon may be given, and GTK picks the fitting one for each use.
Status Window::set_icons(std::vector<Icon> icons) const {
  VORNW_WINDOW_OP({
    GList* list = nullptr;
    for (const auto& icon : icons) {
      // The pixbuf will read width * height * 4 bytes, so a buffer of any other length is skipped;
      // 16 by 16 needs exactly 1024. The cast to size_t keeps the product from overflowing int.
      if (icon.width <= 0 || icon.height <= 0 ||
          icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
        continue;
      GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
      list = g_list_append(list, gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                           icon.height, icon.width * 4));
      // The pixbuf holds its own reference to the bytes, and the window likewise to the pixbufs,
      // so both can be let go here.
      g_bytes_unref(bytes);
    }
    gtk_window_set_icon_list(GTK_WINDOW(w.window), list);
    g_list_free_full(list, g_object_unref);
  });
}

Result<std::pair<double, double>> Window::inner_size() const {
  using R = Result<std::pair<double, double>>;
  // The size last set, fractions included (the windows here are resized by
  // their program, not by the user).
  return core_->with_window<R>(label_, [](WindowCore& w) -> R { return std::make_pair(w.width, w.height); });
}
// The reverse of set_position: logical units times the scale factor give physical pixels.
Result<std::pair<int, int>> Window::outer_position() const {
  using R = Result<std::pair<int, int>>;
  return core_->with_window<R>(label_, [](WindowCore& w) -> R {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
    int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
    return std::make_pair(x * scale, y * scale);
  });
}
Result<double> Window::zoom() const {
  return core_->with_window<Result<double>>(label_, [](WindowCore& w) -> Result<double> {
    return webkit_web_view_get_zoom_level(w.view);
  });
}
// A window that was never realized has no state and counts as not minimized.
Result<bool> Window::is_minimized() const {
  return core_->with_window<Result<bool>>(label_, [](WindowCore& w) -> Result<bool> {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}
// Reports whether the widget is shown, not whether it can be seen: a minimized or covered window
// still counts as visible.
Result<bool> Window::is_visible() const {
  return core_->with_window<Result<bool>>(
      label_, [](WindowCore& w) -> Result<bool> { return gtk_widget_get_visible(w.window) != 0; });
}
Result<bool> Window::is_resizable() const {
  return core_->with_window<Result<bool>>(label_, [](WindowCore& w) -> Result<bool> { return w.resizable; });
}
Result<bool> Window::is_maximizable() const {
  return core_->with_window<Result<bool>>(label_, [](WindowCore& w) -> Result<bool> { return w.maximizable; });
}
Result<bool> Window::is_always_on_top() const {
  return core_->with_window<Result<bool>>(label_, [](WindowCore& w) -> Result<bool> { return w.always_on_top; });
}
Result<std::optional<std::pair<double, double>>> Window::min_size() const {
  using R = Result<std::optional<std::pair<double, double>>>;
  return core_->with_window<R>(label_, [](WindowCore& w) -> R { return w.min_size; });
}
Result<std::optional<Monitor>> Window::current_monitor() const {
  using R = Result<std::optional<Monitor>>;
  return core_->with_window<R>(label_, [](WindowCore& w) -> R {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    // No GdkWindow means the window is not on any monitor yet, which is an empty result and not an
    // error.
    if (!gdk) return std::optional<Monitor>();
    GdkMonitor* m = gdk_display_get_monitor_at_window(gtk_widget_get_display(w.window), gdk);
    if (!m) return std::optional<Monitor>();
    return std::optional<Monitor>(to_monitor(m));
  });
}
Result<std::optional<Monitor>> Window::primary_monitor() const {
  using R = Result<std::optional<Monitor>>;
  return core_->with_window<R>(label_, [](WindowCore& w) -> R {
    GdkDisplay* display = gtk_widget_get_display(w.window);
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    // A display need not name a primary monitor; the first one is used then.
    if (!m) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::optional<Monitor>();
    return std::optional<Monitor>(to_monitor(m));
  });
}
Result<std::vector<Monitor>> Window::available_monitors() const {
  using R = Result<std::vector<Monitor>>;
  return core_->with_window<R>(label_, [](WindowCore& w) -> R {
    GdkDisplay* display = gtk_widget_get_display(w.window);
    std::vector<Monitor> out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      out.push_back(to_monitor(gdk_display_get_monitor(display, i)));
    return out;
  });
}
Result<std::uintptr_t> Window::native_handle() const {
  using R = Result<std::uintptr_t>;
  return core_->with_window<R>(label_, [](WindowCore& w) -> R {
    // A window that was never shown has no native counterpart until it is realized.
    gtk_widget_realize(w.window);
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    // Only the X11 backend has such an id, so the call fails under Wayland.
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return fail("native window handle unavailable");
    return static_cast<std::uintptr_t>(gdk_x11_window_get_xid(gdk));
  });
}
// Takes a complete address or a path in the embedded pages, as page_uri sorts out. Success means
// the load was started.
Status Window::navigate(std::string url) const {
  VORNW_WINDOW_OP(webkit_web_view_load_uri(w.view, page_uri(url).c_str()));
}

// The early lookup gives a clear error for a closed window, before the payload is serialized.
Status Window::emit(std::string_view event, const Json& payload) const {
  auto w = core_->find(label_);
  if (!w || w->destroyed) return fail(fmt::format("window {} is closed", label_));
  return core_->emit_checked(w, event, payload);
}

// Runs a script as the body of an async function in the page and waits for its returned value as
// JSON.
Result<Json> Window::evaluate_for_testing(std::string script) const {
  // The completion callback runs on the main thread, so waiting there would block the very
  // callback being waited for.
  if (core_->on_main()) return fail("evaluate_for_testing must be called off the main thread");
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto future = promise->get_future();
  auto started = core_->with_window<Status>(label_, [promise, script](WindowCore& w) -> Status {
    // The callback gets its own heap-held share of the promise and deletes it at the end. If the
    // wait below times out first, a late result still finds a live promise.
    auto* holder = new std::shared_ptr<std::promise<Result<Json>>>(promise);
    webkit_web_view_call_async_javascript_function(
        w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<std::shared_ptr<std::promise<Result<Json>>>*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            (*p)->set_value(fail(error ? error->message : "script failed"));
            if (error) g_error_free(error);
          } else {
            Json out;
            // undefined has no JSON form, so it is reported as null.
            if (jsc_value_is_undefined(value)) {
              out = nullptr;
            } else {
              char* text = jsc_value_to_json(value, 0);
              // With exceptions switched off, text that does not parse gives a discarded value and
              // nothing is thrown out of the GLib callback.
              out = text ? Json::parse(text, nullptr, false) : Json();
              g_free(text);
            }
            g_object_unref(value);
            (*p)->set_value(std::move(out));
          }
          delete p;
        },
        holder);
    return {};
  });
  if (!started) return fail(started.error());
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return fail("script timed out");
  return future.get();
}

// ---- App ----------------------------------------------------------------------

std::shared_ptr<void> App::state_by_type(std::type_index type) const {
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

// The handle stores the label, not the window, so it can outlive the window; later operations then
// report that it is closed.
std::optional<Window> App::get_window(std::string_view label) const {
  auto w = core_->find(label);
  if (!w || w->destroyed) return std::nullopt;
  Window handle;
  handle.core_ = core_;
  handle.label_ = std::string(label);
  return handle;
}

// The handles are built under the lock from plain copies, and nothing here calls back into code
// that would need the lock again.
std::vector<Window> App::windows() const {
  std::vector<Window> out;
  std::lock_guard lock(core_->windows_mutex);
  for (const auto& [label, w] : core_->windows) {
    if (w->destroyed) continue;
    Window handle;
    handle.core_ = core_;
    handle.label_ = label;
    out.push_back(std::move(handle));
  }
  return out;
}

// Builds the view and window on the main thread, registers them and starts the first load. The
// label is checked before the switch of threads, so a bad one fails even when the application is
// not running.
Result<Window> App::create_window(WindowSettings settings) const {
  if (!valid_label(settings.label)) return fail(fmt::format("invalid window label: {}", settings.label));
  auto core = core_;
  return core->call<Result<Window>>([core, settings = std::move(settings)]() -> Result<Window> {
    // Checked inside the main-thread job, where creations run one after another; two threads
    // asking for the same label cannot both succeed.
    if (core->find(settings.label)) return fail(fmt::format("a window labelled {} already exists", settings.label));
    auto w = std::make_shared<WindowCore>();
    w->label = settings.label;
    w->settings = settings;
    w->resizable = settings.resizable;
    w->maximizable = settings.maximizable;
    w->always_on_top = settings.always_on_top;
    w->width = settings.width;
    w->height = settings.height;
    w->min_size = settings.min_size;
    w->app = core;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The scripts run in every frame at document start, before the page's own. They are added
    // before the first load so that the first page has them too.
    for (const auto& source : settings.user_scripts) {
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    if (settings.raw_echo_for_testing) {
      webkit_user_content_manager_register_script_message_handler_with_reply(content, "rawecho", nullptr);
      g_signal_connect_data(
          content, "script-message-with-reply-received::rawecho",
          G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            webkit_script_message_reply_return_value(reply, value);
            return TRUE;
          }),
          new std::function<void()>(settings.raw_echo_for_testing),
          [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
          static_cast<GConnectFlags>(0));
    }
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->context,
                                           "user-content-manager", content, nullptr));
    // The view now holds its own reference.
    g_object_unref(content);
    WebKitSettings* ws = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(ws, settings.devtools);
    // Scripts cannot open windows unprompted; a window request that follows a user's click still
    // comes to on_decide_policy.
    webkit_settings_set_javascript_can_open_windows_automatically(ws, FALSE);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), settings.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(w->window), settings.decorations);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), settings.skip_taskbar);
    gtk_window_set_keep_above(GTK_WINDOW(w->window), settings.always_on_top);
    gtk_window_set_resizable(GTK_WINDOW(w->window), settings.resizable);
    gtk_window_set_default_size(GTK_WINDOW(w->window), static_cast<int>(std::lround(settings.width)),
                                static_cast<int>(std::lround(settings.height)));
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    apply_min_size(*w);

    // The handlers get a plain pointer because the map entry made below owns the object. Giving
    // them a shared_ptr would need separate cleanup for each signal.
    WindowCore* raw = w.get();
    g_signal_connect(w->view, "user-message-received", G_CALLBACK(on_user_message), raw);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
    g_signal_connect(w->view, "notify::uri", G_CALLBACK(on_uri_changed), raw);
    g_signal_connect(w->view, "create", G_CALLBACK(on_create), raw);
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), raw);
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), raw);
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus), raw);
    g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus), raw);
    g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), raw);
    // Connected before the window is realized below, otherwise the first apply_functions would be
    // missed.
    g_signal_connect(w->window, "realize", G_CALLBACK(on_realize), raw);
    {
      std::lock_guard lock(core->windows_mutex);
      // Registered before realizing and loading, since the signal handlers and get_window find the
      // window through this map.
      core->windows[w->label] = w;
    }
    gtk_widget_show(GTK_WIDGET(w->view));
    // Realizing creates the GdkWindow even for a window that stays hidden, so the function hints
    // and centring have something to work on.
    gtk_widget_realize(w->window);
    if (core->icon) {
      GBytes* bytes = g_bytes_new(core->icon->rgba.data(), core->icon->rgba.size());
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, core->icon->width,
                                                    core->icon->height, core->icon->width * 4);
      gtk_window_set_icon(GTK_WINDOW(w->window), pixbuf);
      g_object_unref(pixbuf);
      g_bytes_unref(bytes);
    }
    webkit_web_view_load_uri(w->view, page_uri(settings.url).c_str());
    Window handle;
    App app;
    app.core_ = core;
    // Dereferenced without a test because the window was put into the map just above, on this same
    // thread.
    handle = *app.get_window(w->label);
    // Shown only after the icon is set and the load has started.
    if (settings.visible) gtk_widget_show_all(w->window);
    if (settings.center) (void)handle.center();
    return handle;
  });
}

// ---- tray --------------------------------------------------------------------

namespace {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void tray_menu_item_activated(GtkMenuItem* item, gpointer data) {
  auto* tray = static_cast<detail::TrayCore*>(data);
  auto core = tray->app.lock();
  // The widget is the key to the entry id, and on_menu receives that id, not the visible label.
  auto it = tray->items.find(GTK_WIDGET(item));
  if (!core || it == tray->items.end() || !tray->settings.on_menu) return;
  try {
    tray->settings.on_menu(core->app_handle(), it->second);
  } catch (...) {
  }
}

void tray_popup(detail::TrayCore* tray) {
  if (!tray->menu) return;
  // Without an explicit event GTK uses the one being handled, which places the menu at the
  // pointer.
  gtk_menu_popup_at_pointer(GTK_MENU(tray->menu), nullptr);
}

// Reports presses to on_icon and opens the menu on the right button, or on the left when
// menu_on_left_click is set. Events other than single and double presses are swallowed.
gboolean tray_button_pressed(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* tray = static_cast<detail::TrayCore*>(data);
  auto core = tray->app.lock();
  if (!core) return FALSE;
  // GDK sends the ordinary presses of a double click as well, so on_icon sees clicks before the
  // double_click.
  bool twice = event->type == GDK_2BUTTON_PRESS;
  if (event->type != GDK_BUTTON_PRESS && !twice) return TRUE;
  if (tray->settings.on_icon) {
    try {
      tray->settings.on_icon(core->app_handle(), TrayIconEvent{twice ? TrayIconEventKind::double_click
                                                                     : TrayIconEventKind::click,
                                                               static_cast<int>(event->button)});
    } catch (...) {
    }
  }
  // The double press is left out, as its single presses have already been through here.
  if (!twice && (event->button == 3 || (event->button == 1 && tray->settings.menu_on_left_click))) tray_popup(tray);
  return TRUE;
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

// Builds the status icon and, when entries are given, its menu. The id has to be unused.
Status App::create_tray(TraySettings settings) const {
  auto core = core_;
  return core->call<Status>([core, settings = std::move(settings)]() -> Status {
    if (core->trays.contains(settings.id)) return fail(fmt::format("a tray icon with id {} already exists", settings.id));
    auto tray = std::make_shared<detail::TrayCore>();
    tray->settings = settings;
    tray->app = core;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    tray->icon = gtk_status_icon_new();
    gtk_status_icon_set_tooltip_text(tray->icon, settings.tooltip.c_str());
    gtk_status_icon_set_title(tray->icon, settings.tooltip.c_str());
    // An icon whose buffer does not match its dimensions is left out, and the tray entry is
    // created without a picture.
    if (settings.icon && settings.icon->width > 0 &&
        settings.icon->rgba.size() == static_cast<std::size_t>(settings.icon->width) * settings.icon->height * 4) {
      GBytes* bytes = g_bytes_new(settings.icon->rgba.data(), settings.icon->rgba.size());
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, settings.icon->width,
                                                    settings.icon->height, settings.icon->width * 4);
      gtk_status_icon_set_from_pixbuf(tray->icon, pixbuf);
      g_object_unref(pixbuf);
      g_bytes_unref(bytes);
    }
    g_signal_connect(tray->icon, "button-press-event", G_CALLBACK(tray_button_pressed), tray.get());
    gtk_status_icon_set_visible(tray->icon, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!settings.menu.empty()) {
      tray->menu = gtk_menu_new();
      // The menu has no parent widget to own it, so the tray takes the floating reference;
      // remove_tray gives it back.
      g_object_ref_sink(tray->menu);
      for (const auto& entry : settings.menu) {
        GtkWidget* item =
            entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
        if (!entry.separator) {
          // Separators get neither an id nor a handler.
          tray->items[item] = entry.id;
          g_signal_connect(item, "activate", G_CALLBACK(tray_menu_item_activated), tray.get());
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), item);
      }
      gtk_widget_show_all(tray->menu);
    }
    std::lock_guard lock(core->trays_mutex);
    // The raw pointers given to the signals stay valid after this move, because moving a
    // shared_ptr does not move the object it owns.
    core->trays[settings.id] = std::move(tray);
    return {};
  });
}

bool App::has_tray(std::string_view id) const {
  std::lock_guard lock(core_->trays_mutex);
  return core_->trays.find(id) != core_->trays.end();
}

// Returns false both for an unknown id and when the job could not run because the application is
// not running.
bool App::remove_tray(std::string_view id) const {
  auto core = core_;
  auto removed = core->call<Result<bool>>([core, id = std::string(id)]() -> Result<bool> {
    std::shared_ptr<detail::TrayCore> tray;
    {
      std::lock_guard lock(core->trays_mutex);
      auto it = core->trays.find(id);
      if (it == core->trays.end()) return false;
      tray = it->second;
      // Erased under the lock, then taken down outside it. The local shared_ptr keeps the state
      // alive until the signals are disconnected and the menu is destroyed.
      core->trays.erase(it);
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(tray->icon, FALSE);
    // The callback data is the raw tray pointer, so the handlers have to go before that object
    // does.
    g_signal_handlers_disconnect_by_data(tray->icon, tray.get());
    g_object_unref(tray->icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (tray->menu) {
      gtk_widget_destroy(tray->menu);
      g_object_unref(tray->menu);
    }
    return true;
  });
  return removed.value_or(false);
}

// Emits the item's real activate signal, so a test goes through the same handler as a user's
// click.
Status App::activate_tray_item_for_testing(std::string_view id, std::string_view item_id) const {
  auto core = core_;
  return core->call<Status>([core, id = std::string(id), item_id = std::string(item_id)]() -> Status {
    std::shared_ptr<detail::TrayCore> tray;
    {
      std::lock_guard lock(core->trays_mutex);
      auto it = core->trays.find(id);
      if (it == core->trays.end()) return fail(fmt::format("no tray icon {}", id));
      tray = it->second;
    }
    for (auto& [widget, item] : tray->items)
      if (item == item_id) {
        gtk_menu_item_activate(GTK_MENU_ITEM(widget));
        // Returning at once also matters because the handler may have removed the tray, after
        // which the loop should not go on over its items.
        return {};
      }
    return fail(fmt::format("no tray menu item {}", item_id));
  });
}

// Emits the icon's press signal with a made-up event, which runs tray_button_pressed. One call
// sends one event, so a double press here comes without the single presses a real one brings.
Status App::press_tray_button_for_testing(std::string_view id, int button, bool double_click) const {
  auto core = core_;
  return core->call<Status>([core, id = std::string(id), button, double_click]() -> Status {
    std::shared_ptr<detail::TrayCore> tray;
    {
      std::lock_guard lock(core->trays_mutex);
      auto it = core->trays.find(id);
      if (it == core->trays.end()) return fail(fmt::format("no tray icon {}", id));
      tray = it->second;
    }
    GdkEvent* event = gdk_event_new(double_click ? GDK_2BUTTON_PRESS : GDK_BUTTON_PRESS);
    event->button.button = static_cast<guint>(button);
    event->button.time = GDK_CURRENT_TIME;
    gboolean handled = FALSE;
    g_signal_emit_by_name(tray->icon, "button-press-event", event, &handled);
    gdk_event_free(event);
    // The press may have opened the menu, which would otherwise stay up and hold the pointer grab.
    if (tray->menu) gtk_menu_popdown(GTK_MENU(tray->menu));
    return {};
  });
}

Status App::emit_to(std::string_view label, std::string_view event, const Json& payload) const {
  if (!valid_event_name(event)) return fail(fmt::format("invalid event name: {}", event));
  auto w = core_->find(label);
  if (!w || w->destroyed) return fail(fmt::format("window {} not found", label));
  return core_->emit_checked(w, event, payload);
}

// Any failure of the first attempt leads to the broadcast, not just an unknown label. A bad event
// name fails in both, and the caller gets the error of the second.
Status App::emit_to_or_all(std::string_view label, std::string_view event, const Json& payload) const {
  if (emit_to(label, event, payload)) return {};
  return emit_all(event, payload);
}

// The payload is serialized once and shared by all windows. Having no window at all is an error.
Status App::emit_all(std::string_view event, const Json& payload) const {
  if (!valid_event_name(event)) return fail(fmt::format("invalid event name: {}", event));
  std::string text;
  try {
    text = payload.dump();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  {
    std::lock_guard lock(core_->windows_mutex);
    if (core_->windows.empty()) return fail(fmt::format("no window to deliver {}", event));
  }
  core_->post([core = core_, event = std::string(event), text = std::move(text)] {
    std::vector<std::shared_ptr<WindowCore>> all;
    {
      std::lock_guard lock(core->windows_mutex);
      // The list is taken when the job runs, so windows opened since the call are included and
      // closed ones are left out. It is copied so that delivery happens without the lock.
      for (auto& [l, w] : core->windows) all.push_back(w);
    }
    for (auto& w : all) core->deliver(*w, event, text);
  });
  return {};
}

// Does nothing before the loop runs or after it has ended. On the main thread the teardown is
// finished when this returns; from another thread it is only queued.
void App::exit(int code) const {
  auto core = core_;
  if (!core->running.load()) return;
  auto run = [core, code] {
    // The first request wins: after exit(0), a later exit(3) changes nothing and the code stays 0.
    // A hook that calls exit again does not start a second teardown either.
    if (core->exiting.exchange(true)) return;
    core->exit_code = code;
    core->finish_exit();
  };
  if (core->on_main())
    run();
  else
    core->post(run);
}

// Hooks run on the main thread in the order they were added.
void App::on_exit(std::function<void()> hook) const {
  std::lock_guard lock(core_->hooks_mutex);
  core_->exit_hooks.push_back(std::move(hook));
}

// Queues even when called on the main thread, so the job never runs inside the caller. Without a
// running loop it is dropped.
void App::run_on_main(std::function<void()> job) const {
  if (!core_->running.load()) return;
  core_->post(std::move(job));
}

bool App::on_main_thread() const { return core_->on_main(); }
// The pools are made by run_loop or build_headless_for_testing, so they exist for any App obtained
// from there.
TaskPool& App::tasks() const { return *core_->tasks; }
BlockingPool& App::blocking() const { return *core_->blocking; }
const AppConfig& App::config() const { return core_->config; }
const std::optional<Icon>& App::default_window_icon() const { return core_->icon; }

Caller App::caller_for_testing(std::string label, std::string frame_url, bool has_window) const {
  Caller caller;
  caller.window_label = std::move(label);
  caller.frame_url = std::move(frame_url);
  caller.app_core = core_;
  caller.has_window = has_window;
  return caller;
}

// caller.app_core is type-erased, and this casts it back. The static cast is valid because the
// callers built here store an AppCore in it.
std::optional<App> App::from_caller(const Caller& caller) {
  if (!caller.app_core) return std::nullopt;
  App app;
  app.core_ = std::const_pointer_cast<AppCore>(std::static_pointer_cast<const AppCore>(caller.app_core));
  return app;
}

// Empty when the caller has no window, when it carries no application, or when its window has
// since closed.
std::optional<Window> App::window_of(const Caller& caller) {
  if (!caller.has_window) return std::nullopt;
  auto app = from_caller(caller);
  if (!app) return std::nullopt;
  return app->get_window(caller.window_label);
}

// ---- Builder ------------------------------------------------------------------

Builder::Builder() : pending_(std::make_unique<AppCore>()) {}
// Defined here because destroying the unique_ptr needs the full AppCore type, which this file
// defines.
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

// The first state of a type is kept; a second one of the same type is ignored. As in the other
// setters, nothing happens once the core has been handed over to a run.
Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  if (pending_) pending_->states.try_emplace(type, std::move(state));
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  if (pending_) pending_->invoke = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  if (pending_) pending_->window_event = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupStep step) {
  if (pending_) pending_->setup = std::move(step);
  return *this;
}
Builder& Builder::config(AppConfig config) {
  if (pending_) pending_->config = std::move(config);
  return *this;
}
Builder& Builder::default_window_icon(Icon icon) {
  if (pending_) pending_->icon = std::move(icon);
  return *this;
}
Builder& Builder::task_threads(std::size_t threads) {
  if (pending_) pending_->task_threads = threads;
  return *this;
}
Builder& Builder::web_extension_dir(std::string dir) {
  if (pending_) pending_->webext_dir = std::move(dir);
  return *this;
}

Builder& Builder::network_for_testing(std::string proxy_url, std::string certificate_pem,
                                      std::vector<std::string> hosts) {
  if (pending_) {
    pending_->test_proxy = std::move(proxy_url);
    pending_->test_certificate = std::move(certificate_pem);
    pending_->test_hosts = std::move(hosts);
  }
  return *this;
}

// Gives tests an App with working pools and states but no display and no loop. running stays
// false, so operations that need the main thread report that the application is not running.
Result<App> Builder::build_headless_for_testing() {
  if (!pending_) return fail("application already built");
  auto core = std::shared_ptr<AppCore>(pending_.release());
  core->tasks = std::make_unique<TaskPool>(core->task_threads);
  core->blocking = std::make_unique<BlockingPool>();
  App app;
  app.core_ = core;
  return app;
}

namespace {

// Message boxes become GTK dialogs, always shown on the main thread.
void install_message_box_presenter(std::weak_ptr<AppCore> weak) {
  platform::set_message_box_presenter([weak](std::string_view title, std::string_view text,
                                         platform::MessageBoxKind kind) {
    GtkMessageType type = kind == platform::MessageBoxKind::info      ? GTK_MESSAGE_INFO
                          : kind == platform::MessageBoxKind::warning ? GTK_MESSAGE_WARNING
                                                                      : GTK_MESSAGE_ERROR;
    // The views belong to the caller and need not be terminated by a null character, so both texts
    // are copied before the job may move to another thread.
    std::string t(title), body(text);
    auto show = [type, t, body] {
      // The text goes in as an argument to "%s", so a percent sign in it is printed and not read
      // as a format.
      GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", body.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), t.c_str());
      gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
      // Runs a nested loop until the user answers, so other events and posted jobs continue
      // meanwhile.
      gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
    };
    auto core = weak.lock();
    // From another thread the caller blocks until the box is dismissed, as it would on the main
    // thread. Without a running application the box is shown on the calling thread.
    if (core && core->running.load() && !core->on_main()) {
      (void)core->call<Status>([show]() -> Status {
        show();
        return {};
      });
      return;
    }
    show();
  });
}

// Brings up the engine, runs the loop until App::exit and takes everything down in order. It
// returns the exit code, or an error if start-up fails.
Result<int> run_loop(std::unique_ptr<AppCore>& pending) {
  if (!pending) return fail("application already built");
  // Tested before the core is taken out of the builder, so a missing display leaves the builder
  // usable. Later failures use it up.
  if (!gtk_init_check(nullptr, nullptr)) return fail("no display");
  auto core = std::shared_ptr<AppCore>(pending.release());
  auto acl = AccessControl::build(core->config.permissions, core->config.capabilities);
  if (!acl) return fail(fmt::format("invalid capability: {}", acl.error()));
  core->acl = std::move(*acl);
  core->csp = csp_header(core->config.csp, core->config.assets);
  core->tasks = std::make_unique<TaskPool>(core->task_threads);
  core->blocking = std::make_unique<BlockingPool>();
  if (core->webext_dir.empty()) core->webext_dir = program_dir() + "/webext";

  const char* data_dir = std::getenv("WEBVIEW2_USER_DATA_FOLDER");
  // With a data folder, cookies and storage last between runs; without one the context is
  // ephemeral and leaves nothing on disk.
  if (data_dir && *data_dir) {
    std::string cache = std::string(data_dir) + "/cache";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir, "base-cache-directory", cache.c_str(), nullptr);
    core->context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
  } else {
    core->context = webkit_web_context_new_ephemeral();
  }
  if (!core->test_proxy.empty()) {
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(core->test_proxy.c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(core->context),
                                                           WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(core->test_certificate.c_str(), &error);
    if (!certificate) {
      std::string text = error ? error->message : "certificate";
      if (error) g_error_free(error);
      return fail(text);
    }
    // The certificate is accepted for the listed hosts only; others go through normal
    // verification.
    for (const auto& host : core->test_hosts)
      webkit_web_context_allow_tls_certificate_for_host(core->context, certificate, host.c_str());
    g_object_unref(certificate);
  }
  // Has to be set before the first view starts a web process, because extensions are loaded when
  // that process starts.
  webkit_web_context_set_web_extensions_directory(core->context, core->webext_dir.c_str());
  // The handler gets a raw pointer to the core. The local shared_ptr keeps that core alive until
  // the context has been released at the end.
  webkit_web_context_register_uri_scheme(core->context, std::string(kScheme).c_str(), serve_asset, core.get(),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->context);
  // Pages under the scheme count as a secure context, so features limited to such contexts work,
  // and https pages may load from it without a mixed content block.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
  install_message_box_presenter(core);

  // Set before running, because on_main trusts this value as soon as running is true.
  core->main_thread = std::this_thread::get_id();
  core->running.store(true);
  App app = core->app_handle();
  // Set-up is queued and not called directly, so it runs inside gtk_main. Its windows then have a
  // live loop, and an exit requested during set-up has a loop to quit.
  core->post([core, app] {
    Status status;
    try {
      status = core->setup ? core->setup(app) : Status{};
    } catch (...) {
      status = fail(command::exception_text(std::current_exception()));
    }
    if (!status) {
      std::fprintf(stderr, "error while running the set-up step: %s\n", status.error().c_str());
      // A failed set-up, whether by an error or an exception, ends the program with code 101.
      app.exit(101);
    }
  });
  gtk_main();
  // From here on no job would be picked up, so calls from other threads are refused instead of
  // waiting.
  core->running.store(false);
  core->exiting.store(true);
  int code = core->exit_code;
  {
    std::lock_guard lock(core->windows_mutex);
    core->windows.clear();
  }
  // Let the engine take the destroyed views down before the context goes.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  g_object_unref(core->context);
  core->context = nullptr;
  // Later message boxes no longer go to the presenter that refers to this application.
  platform::set_message_box_presenter(nullptr);
  return code;
}

}  // namespace

// For message boxes wanted before any application runs. run_loop later replaces this presenter
// with one tied to its core. Returns false when there is no display.
bool install_message_boxes() {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  install_message_box_presenter({});  // no application yet: shown on this thread
  return true;
}

Status Builder::run() {
  auto code = run_loop(pending_);
  if (!code) return fail(code.error());
  // _exit skips the usual flushing, so buffered output has to be written by hand. It also skips
  // static destructors and exit handlers, so the process ends without waiting for threads still at
  // work; cleanup belongs in on_exit hooks.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(*code);
}

// Returns the exit code to the caller, where run would end the process.
Result<int> Builder::run_for_testing() { return run_loop(pending_); }

}  // namespace vornw::framework
