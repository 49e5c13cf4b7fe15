// Windows: creating them, their registry and their GTK signals.
#include <algorithm>
#include <cmath>

#include "framework/app_core_linux.h"

namespace vornw::framework {

namespace {

using detail::AppCore;
using detail::WindowCore;

// Connects a handler of a window's widget or view with the window's data. The
// handler owns a reference to the data, given up only when GObject drops the
// handler (when the widget is disposed, after any emission still running):
// the data outlives every handler, also one that runs while its window is
// being taken down or that takes the window down itself.
void connect(gpointer instance, const char* signal, GCallback callback, const std::shared_ptr<WindowCore>& w) {
  // The callback gets the raw pointer as its last argument; the heap-held shared_ptr added next
  // keeps that pointer valid and is deleted with the closure.
  GClosure* closure = g_cclosure_new(callback, w.get(), nullptr);
  g_closure_add_finalize_notifier(closure, new std::shared_ptr<WindowCore>(w),
                                  [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<WindowCore>*>(data); });
  g_signal_connect_closure(instance, signal, closure, FALSE);
}

// TRUE stops GTK's default handler, which would destroy the window even when the handler prevented
// the close; close_requested has already destroyed it if it was to go. Without a core nobody can
// decide, so GTK closes it.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  auto core = w->app.lock();
  if (!core) return FALSE;
  core->close_requested(*w);
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  auto core = w->app.lock();
  if (!core) return;
  // Set before anything else is told, so that lookups made from here on treat the window as
  // closed.
  w->destroyed = true;
#ifdef VORNW_TESTING
  end_scripts_for_testing(*w, fmt::format("window {} is closed", w->label));
#endif
  {
    // The lock ends with this block, before the window-event handler runs, because that handler
    // may call windows(), which takes the same mutex. The entry is erased only if it is still this
    // window, not another under the same label.
    std::lock_guard lock(core->windows_mutex);
    auto it = core->windows.find(w->label);
    if (it != core->windows.end() && it->second.get() == w) core->windows.erase(it);
  }
  if (!core->exiting.load()) {
    WindowEvent ev(WindowEventKind::destroyed);
    core->window_event_for(w->label, ev);
  }
}

// Serves both focus signals; event->in tells them apart. The program's handler hears of the change
// before the pages do. A window being destroyed reports nothing, and FALSE lets GTK go on with its
// own focus handling.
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

// Window managers may maximize despite the functions set by apply_functions, so the state is
// undone here. The changed mask limits this to the moment the window becomes maximized, not to
// every later state change.
gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  if (!w->maximizable && (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) &&
      (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED))
    gtk_window_unmaximize(GTK_WINDOW(widget));
  return FALSE;
}

// The first moment a GdkWindow exists; apply_functions does nothing before it.
void on_realize(GtkWidget*, gpointer data) { apply_functions(*static_cast<WindowCore*>(data)); }

}  // namespace

namespace detail {

// The event is passed by reference, so a prevent_close() in the handler is seen by the caller.
// With no handler set, the event stays as it was made and a close goes ahead.
void AppCore::window_event_for(const std::string& label, WindowEvent& ev) {
  if (!window_event) return;
  guarded("the window-event handler", [&] { window_event(window_handle(label), ev); });
}

void AppCore::close_requested(WindowCore& w) {
  WindowEvent ev(WindowEventKind::close_requested);
  window_event_for(w.label, ev);
  const std::string event(kCloseRequestedEvent);
  // A window that stays open while its page does not listen yet (the page is
  // still loading) keeps the request for the page: dropped, it would leave
  // the window's close without an answer.
  const bool stays = ev.close_prevented() && !w.destroyed;
  // Three outcomes: prevented with no page listening, the request is held; prevented with a
  // listener, the page is told and the window stays; not prevented, the page is told and the
  // window is then destroyed.
  if (stays && std::ranges::none_of(w.listeners, [&](const Listener& l) { return l.event == event; }))
    w.close_held = true;
  else
    deliver(w, event, close_request_payload(w));
  // destroyed is read again because the handler may have led to the window's end already.
  if (!ev.close_prevented() && !w.destroyed) gtk_widget_destroy(w.window);
}

std::string close_request_payload(const WindowCore& w) { return Json{{"label", w.label}}.dump(); }

}  // namespace detail

// The handle holds only the label and the core, so it may outlive the window; its operations then
// fail instead of touching freed data.
std::optional<Window> App::get_window(std::string_view label) const {
  auto w = core_->find(label);
  if (!w || w->destroyed) return std::nullopt;
  return core_->window_handle(std::string(label));
}

// The mutex is held for the whole walk, since the registry must not change under the loop.
std::vector<Window> App::windows() const {
  std::vector<Window> out;
  std::lock_guard lock(core_->windows_mutex);
  for (const auto& [label, w] : core_->windows) {
    if (w->destroyed) continue;
    out.push_back(core_->window_handle(label));
  }
  return out;
}

Result<Window> App::create_window(WindowSettings settings) const {
  if (!valid_label(settings.label)) return fail(fmt::format("invalid window label: {}", settings.label));
  auto core = core_;
  return core->call<Result<Window>>([core, settings = std::move(settings)]() -> Result<Window> {
    // The label check and the registration below run in one piece of main-thread work, so two
    // threads asking for the same label cannot both succeed.
    if (core->find(settings.label)) return fail(fmt::format("a window labelled {} already exists", settings.label));
    std::shared_ptr<WindowCore> owner;
    // The owner is checked before any widget is made, so a failure leaves nothing to undo.
    if (!settings.owner.empty()) {
      owner = core->find(settings.owner);
      if (!owner || !owner->window) return fail(fmt::format("owner window {} not found", settings.owner));
    }
    auto w = std::make_shared<WindowCore>();
    w->label = settings.label;
    // The settings stay as given, while the fields copied below are the live state that the
    // setters change.
    w->settings = settings;
    w->resizable = settings.resizable;
    w->maximizable = settings.maximizable;
    w->always_on_top = settings.always_on_top;
    w->width = settings.width;
    w->height = settings.height;
    w->min_size = settings.min_size;
    w->app = core;

    // The scripts are added before the view exists, so the first page already gets them. The
    // manager keeps its own reference to each script, as the view does to the manager, so the
    // local ones are released.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    for (const auto& source : settings.user_scripts) {
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
#ifdef VORNW_TESTING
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
#endif
    // These properties can be set only at construction, hence g_object_new.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->context,
                                           "user-content-manager", content, "is-controlled-by-automation",
                                           core->automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    WebKitSettings* ws = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(ws, settings.devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(ws, FALSE);
    // A page shown again from the engine's cache would keep host objects of
    // a document the host has already let go: every page loads afresh.
    webkit_settings_set_enable_page_cache(ws, FALSE);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), settings.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(w->window), settings.decorations);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), settings.skip_taskbar);
    gtk_window_set_keep_above(GTK_WINDOW(w->window), settings.always_on_top);
    // A fixed size is held by the size hints (apply_size).
    gtk_window_set_resizable(GTK_WINDOW(w->window), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(w->window), static_cast<int>(std::lround(settings.width)),
                                static_cast<int>(std::lround(settings.height)));
    // The container takes over the view's floating reference, so the view lives and dies with the
    // window.
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    apply_min_size(*w);
    if (owner) {
      gtk_window_set_transient_for(GTK_WINDOW(w->window), GTK_WINDOW(owner->window));
      gtk_window_set_destroy_with_parent(GTK_WINDOW(w->window), TRUE);
      if (settings.center) gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER_ON_PARENT);
    }

    // Connected before the window is realized and the first page is loaded, so that on_realize and
    // the load handlers miss nothing.
    connect(w->view, "user-message-received", G_CALLBACK(on_user_message), w);
    connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
    connect(w->view, "notify::uri", G_CALLBACK(on_uri_changed), w);
    connect(w->view, "create", G_CALLBACK(on_create), w);
    connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
    connect(w->view, "button-press-event", G_CALLBACK(on_input_event), w);
    connect(w->view, "key-press-event", G_CALLBACK(on_input_event), w);
    connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
    connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
    connect(w->window, "focus-in-event", G_CALLBACK(on_focus), w);
    connect(w->window, "focus-out-event", G_CALLBACK(on_focus), w);
    connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w);
    connect(w->window, "realize", G_CALLBACK(on_realize), w);
    {
      // Registered before the load and before center(), which finds the window by its label.
      std::lock_guard lock(core->windows_mutex);
      core->windows[w->label] = w;
    }
    gtk_widget_show(GTK_WIDGET(w->view));
    // Realizing without showing gives even an invisible window its GdkWindow, and runs on_realize.
    gtk_widget_realize(w->window);
    if (GdkPixbuf* pixbuf = core->icon ? pixbuf_of(*core->icon) : nullptr) {
      gtk_window_set_icon(GTK_WINDOW(w->window), pixbuf);
      g_object_unref(pixbuf);
    }
    load_page(*w, page_uri(settings.url));
    Window handle = core->window_handle(w->label);
    if (settings.visible) gtk_widget_show_all(w->window);
    // An owned window was already given its centring on the owner above. A failure to centre does
    // not fail the creation.
    if (settings.center && !owner) (void)handle.center();
    return handle;
  });
}

}  // namespace vornw::framework
