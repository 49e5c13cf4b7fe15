// The operations of a window handle, each carried out on the main thread.
#include <cmath>

#include "framework/app_core_linux.h"

namespace vornw::framework {

namespace {

using detail::WindowCore;

// GDK gives geometry in logical pixels, so position and size are multiplied by the monitor's
// integer scale: a monitor at x 1920 and 1280 wide with scale 2 is reported at x 3840 and 2560
// wide. A monitor without a model name gets an empty name.
Monitor to_monitor(GdkMonitor* m) {
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return Monitor{model ? model : "", r.x * scale, r.y * scale, r.width * scale, r.height * scale,
                 static_cast<double>(scale)};
}

}  // namespace

// GDK_FUNC_ALL turns the other bits into exclusions, so ALL | RESIZE means everything except
// resizing. A resizable window that may not be maximized gets ALL | MAXIMIZE; one that may do
// neither gets both bits. Without a GdkWindow there is nothing to set yet; on_realize calls this
// again once there is one.
void apply_functions(WindowCore& w) {
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  if (!gdk) return;
  if (w.maximizable && w.resizable)
    gdk_window_set_functions(gdk, GDK_FUNC_ALL);
  else if (w.maximizable)
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_RESIZE));
  else
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE |
                                                              (w.resizable ? 0 : GDK_FUNC_RESIZE)));
}

// GTK gives a window that it takes as not resizable its content's natural
// size, and a web view's natural size is the size its page was last laid out
// at: such a window grows but never shrinks again. So GTK always takes the
// window as resizable; a fixed size is held by the size hints (the size as both
// minimum and maximum) and by the window manager's functions, which then offer
// no resizing.
void apply_size(WindowCore& w) {
  // GTK takes whole pixels, at least 1, so 800.5 becomes 801 and 0 becomes 1. w.width and w.height
  // keep the exact values, which inner_size gives back.
  const int width = std::max(1, static_cast<int>(std::lround(w.width)));
  const int height = std::max(1, static_cast<int>(std::lround(w.height)));
  GdkGeometry geometry{};
  int hints = 0;
  // A fixed size comes before the minimum: while the window is not resizable, w.min_size is
  // ignored but kept, and it applies again once resizable is set. At 800 x 600 both limits are 800
  // x 600, and a later set_size moves them along.
  if (!w.resizable) {
    geometry.min_width = geometry.max_width = width;
    geometry.min_height = geometry.max_height = height;
    hints = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  } else if (w.min_size) {
    geometry.min_width = std::max(1, static_cast<int>(std::lround(w.min_size->first)));
    geometry.min_height = std::max(1, static_cast<int>(std::lround(w.min_size->second)));
    hints = GDK_HINT_MIN_SIZE;
  }
  // -1 clears an explicit size request on the view, so that none adds to the limits given by the
  // hints.
  gtk_widget_set_size_request(GTK_WIDGET(w.view), -1, -1);
  // With no hints, the null geometry and empty mask replace the earlier limits; this is how a
  // window is freed after a fixed size or a minimum is taken back.
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, hints ? &geometry : nullptr,
                                static_cast<GdkWindowHints>(hints));
  gtk_window_resize(GTK_WINDOW(w.window), width, height);
}

void apply_min_size(WindowCore& w) { apply_size(w); }

// Needs both a parsed scheme and "://" to take the text as an absolute address, so a page name
// that merely holds a colon stays an embedded page. Leading slashes are dropped to avoid a double
// one: "/index.html" and "index.html" give the same address, and an empty name gives the root.
std::string page_uri(const std::string& url) {
  auto parsed = parse_url(url);
  if (parsed && !parsed->scheme.empty() && url.find("://") != std::string::npos) return url;
  std::string path = url;
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  return fmt::format("{}://localhost/{}", kScheme, path);
}

const std::string& Window::label() const { return label_; }

// The new App shares this handle's core, so it stands for the same application and keeps the core
// alive.
App Window::app() const {
  App a;
  a.core_ = core_;
  return a;
}

// Variadic because a body may hold commas outside parentheses, as in a declaration of two
// variables, which the preprocessor splits into several arguments. The method's parameters are
// captured by copy. A body may return its own status early; reaching its end means success.
#define VORNW_WINDOW_OP(...)                                                      \
  return core_->with_window<Status>(label_, [=, this](WindowCore& w) -> Status { \
    (void)this;                                                                   \
    __VA_ARGS__;                                                                  \
    return {};                                                                    \
  })

// A window that hide() took away is moved back to its saved position before it is shown. The saved
// position is then dropped, so it is used once.
Status Window::show() const {
  VORNW_WINDOW_OP({
    if (w.hidden_at && !gtk_widget_get_visible(w.window))
      gtk_window_move(GTK_WINDOW(w.window), w.hidden_at->first, w.hidden_at->second);
    w.hidden_at.reset();
    gtk_widget_show_all(w.window);
    gtk_window_present(GTK_WINDOW(w.window));
  });
}
// The position is read only while the window is still visible, so a second hide() keeps the one
// saved by the first.
Status Window::hide() const {
  VORNW_WINDOW_OP({
    if (gtk_widget_get_visible(w.window)) {
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
      w.hidden_at = std::make_pair(x, y);
    }
    gtk_widget_hide(w.window);
  });
}
Status Window::minimize() const { VORNW_WINDOW_OP(gtk_window_iconify(GTK_WINDOW(w.window))); }
Status Window::unminimize() const { VORNW_WINDOW_OP(gtk_window_deiconify(GTK_WINDOW(w.window))); }
Status Window::maximize() const { VORNW_WINDOW_OP(gtk_window_maximize(GTK_WINDOW(w.window))); }
Status Window::unmaximize() const { VORNW_WINDOW_OP(gtk_window_unmaximize(GTK_WINDOW(w.window))); }
Status Window::set_focus() const {
  VORNW_WINDOW_OP({
    gtk_window_present_with_time(GTK_WINDOW(w.window), GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
  });
}
// Drops the position saved by hide(), or the next show() would undo the centring. The monitor is
// the window's own, else the primary one, else the first. All values are logical pixels, so no
// scale is applied: 800 x 600 on a 1920 x 1080 monitor lands 560 right of and 240 below its
// corner. A window larger than the monitor starts at that corner.
Status Window::center() const {
  VORNW_WINDOW_OP({
    w.hidden_at.reset();
    GdkDisplay* display = gtk_widget_get_display(w.window);
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    GdkMonitor* m = gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
    if (!m) m = gdk_display_get_monitor(display, 0);
    if (!m) {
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
namespace {

// Takes the window down. On the main thread this happens on a later turn of
// the loop: asked for inside one of the window's own signals (a page's call
// runs inside its web view's, a window-event handler inside the window's), it
// must not dispose the view or window whose signal is still running, under
// the engine's or GTK's own code.
Status take_down(const std::shared_ptr<detail::AppCore>& core, const std::string& label,
                 std::function<Status(WindowCore&)> act) {
  // A caller on another thread is not inside a signal of the window, so it can wait for the
  // outcome.
  if (!core->on_main()) return core->with_window<Status>(label, std::move(act));
  // Checked at once, so that a caller on the main thread still gets the error for a window already
  // gone.
  auto w = core->find(label);
  if (!w || w->destroyed) return fail(fmt::format("window {} is closed", label));
  // The window is looked up again by its label when the posted work runs, as it may be gone by
  // then. That later result is dropped, so success here means only that the request was queued.
  core->post([core, label, act = std::move(act)] { (void)core->with_window<Status>(label, act); });
  return {};
}

}  // namespace

// Goes through the same close_requested as the window manager's close button, so success does not
// mean that the window closed: the handler may have prevented it.
Status Window::close() const {
  return take_down(core_, label_, [core = core_](WindowCore& w) -> Status {
    core->close_requested(w);
    return {};
  });
}
// Skips close_requested, so nothing can prevent it; the "destroy" signal still runs on_destroy,
// which clears the registry.
Status Window::destroy() const {
  return take_down(core_, label_, [](WindowCore& w) -> Status {
    gtk_widget_destroy(w.window);
    return {};
  });
}
// The window manager takes over the move from here; it needs the pointer's position on the screen,
// not within the window, and the button that is held (1, the primary).
Status Window::start_dragging() const {
  VORNW_WINDOW_OP({
    GdkDisplay* display = gtk_widget_get_display(w.window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, GDK_CURRENT_TIME);
  });
}
// The flag is stored because is_always_on_top answers from it, not from the window manager.
Status Window::set_always_on_top(bool on) const {
  VORNW_WINDOW_OP({
    w.always_on_top = on;
    gtk_window_set_keep_above(GTK_WINDOW(w.window), on);
  });
}
// apply_size switches between fixed and minimum limits at the last set size; apply_functions then
// brings the window manager's offer in line with them.
Status Window::set_resizable(bool on) const {
  VORNW_WINDOW_OP({
    w.resizable = on;
    apply_size(w);
    apply_functions(w);
  });
}
// No size changes here. A window manager that maximizes the window all the same is answered by
// on_window_state.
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
Status Window::set_min_size(std::optional<std::pair<double, double>> size) const {
  VORNW_WINDOW_OP({
    w.min_size = size;
    apply_min_size(w);
  });
}
// Drops the position saved by hide(), so that a hidden window appears at the new place. GTK moves
// in logical pixels, and the division truncates: x = 101 at scale 2 becomes 50.
Status Window::set_position(int x, int y) const {
  VORNW_WINDOW_OP({
    w.hidden_at.reset();
    int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
    gtk_window_move(GTK_WINDOW(w.window), x / scale, y / scale);
  });
}
Status Window::set_zoom(double factor) const { VORNW_WINDOW_OP(webkit_web_view_set_zoom_level(w.view, factor)); }
// Icons that give no pixbuf are skipped. The list owns one reference to each pixbuf, released
// after the call because GTK keeps its own; an empty list removes the window's icons.
Status Window::set_icons(std::vector<Icon> icons) const {
  VORNW_WINDOW_OP({
    GList* list = nullptr;
    for (const auto& icon : icons)
      if (GdkPixbuf* pixbuf = pixbuf_of(icon)) list = g_list_append(list, pixbuf);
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
// The reverse of set_position: GTK's logical 50, 20 at scale 2 is reported as 100, 40.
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
// A window that is not realized has no state to read and counts as not minimized.
Result<bool> Window::is_minimized() const {
  return core_->with_window<Result<bool>>(label_, [](WindowCore& w) -> Result<bool> {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}
// This is the widget's own flag, which minimizing leaves set; hide() clears it.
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
    // A display may have no monitor marked as primary; the first one then stands in, as in
    // center().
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
    // The X11 id exists only once the widget is realized; realizing it does not show it. On
    // another backend, such as Wayland, the type check fails and the caller gets an error.
    gtk_widget_realize(w.window);
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return fail("native window handle unavailable");
    return static_cast<std::uintptr_t>(gdk_x11_window_get_xid(gdk));
  });
}
Status Window::navigate(std::string url) const {
  VORNW_WINDOW_OP(load_page(w, page_uri(url)));
}

#ifdef VORNW_TESTING
void end_scripts_for_testing(WindowCore& w, const std::string& why) {
  // The list is moved out first, so that settling a script cannot disturb the loop through
  // w.scripts.
  auto scripts = std::move(w.scripts);
  w.scripts.clear();
  for (auto& script : scripts) script->settle(fail(why));
}

Result<Json> Window::evaluate_for_testing(std::string script) const {
  // The wait below would block the very loop that has to run the script's callback.
  if (core_->on_main()) return fail("evaluate_for_testing must be called off the main thread");
  auto pending = std::make_shared<detail::PendingScript>();
  auto future = pending->answer.get_future();
  auto started = core_->with_window<Status>(label_, [pending, script](WindowCore& w) -> Status {
    // Finished scripts are pruned on each call. The new one is listed so that on_destroy can
    // settle it if the window closes before an answer comes.
    std::erase_if(w.scripts, [](const auto& s) { return s->settled; });
    w.scripts.push_back(pending);
    // The callback gets its own heap-held reference and deletes it, so the pending script outlives
    // this call even when the wait times out.
    auto* holder = new std::shared_ptr<detail::PendingScript>(pending);
    webkit_web_view_call_async_javascript_function(
        w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<std::shared_ptr<detail::PendingScript>*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            (*p)->settle(fail(error ? error->message : "script failed"));
            if (error) g_error_free(error);
          } else {
            Json out;
            // undefined has no JSON form, so it is given as null.
            if (jsc_value_is_undefined(value)) {
              out = nullptr;
            } else {
              char* text = jsc_value_to_json(value, 0);
              // Parsing with exceptions off matters here: one thrown from this callback would pass
              // through the C code that calls it. Bad text gives a discarded value instead.
              out = text ? Json::parse(text, nullptr, false) : Json();
              g_free(text);
            }
            g_object_unref(value);
            (*p)->settle(std::move(out));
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
#endif

}  // namespace vornw::framework
