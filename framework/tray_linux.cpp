// The tray icon: a GtkStatusIcon with its menu.
#include "framework/app_core_linux.h"

namespace vornw::framework {

namespace {

// GtkStatusIcon is deprecated in GTK 3; this pair of macros keeps the warnings quiet for the
// handlers between them.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void tray_menu_item_activated(GtkMenuItem* item, gpointer data) {
  auto* tray = static_cast<detail::TrayCore*>(data);
  auto core = tray->app.lock();
  // The widget itself is the key: create_tray stored the id of each selectable entry under its
  // menu widget.
  auto it = tray->items.find(GTK_WIDGET(item));
  if (!core || it == tray->items.end() || !tray->settings.on_menu) return;
  guarded("the tray menu handler", [&] { tray->settings.on_menu(core->app_handle(), it->second); });
}

void tray_popup(detail::TrayCore* tray) {
  if (!tray->menu) return;
  // A null event makes GTK place the menu by the event being handled at the moment.
  gtk_menu_popup_at_pointer(GTK_MENU(tray->menu), nullptr);
}

gboolean tray_button_pressed(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* tray = static_cast<detail::TrayCore*>(data);
  auto core = tray->app.lock();
  if (!core) return FALSE;
  // GDK sends a double click as two plain presses followed by a 2BUTTON event, so on_icon sees
  // click, click, double_click. The menu opens on plain presses only; the third event must not ask
  // for it again.
  bool twice = event->type == GDK_2BUTTON_PRESS;
  if (event->type != GDK_BUTTON_PRESS && !twice) return TRUE;
  if (tray->settings.on_icon)
    guarded("the tray icon handler", [&] {
      tray->settings.on_icon(core->app_handle(),
                             TrayIconEvent{twice ? TrayIconEventKind::double_click : TrayIconEventKind::click,
                                           static_cast<int>(event->button)});
    });
  if (!twice && (event->button == 3 || (event->button == 1 && tray->settings.menu_on_left_click))) tray_popup(tray);
  return TRUE;
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

Status App::create_tray(TraySettings settings) const {
  auto core = core_;
  return core->call<Status>([core, settings = std::move(settings)]() -> Status {
    // Checked before anything is created, so a duplicate id leaves nothing to undo.
    if (core->trays.contains(settings.id)) return fail(fmt::format("a tray icon with id {} already exists", settings.id));
    auto tray = std::make_shared<detail::TrayCore>();
    tray->settings = settings;
    // The handlers lock this reference before use. The core owns the tray through its trays map,
    // so a strong reference back would keep both alive for good.
    tray->app = core;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    tray->icon = gtk_status_icon_new();
    gtk_status_icon_set_tooltip_text(tray->icon, settings.tooltip.c_str());
    gtk_status_icon_set_title(tray->icon, settings.tooltip.c_str());
    // No icon, or one that gives no pixbuf, leaves the tray without an image. The status icon
    // takes its own reference, so this one is released.
    if (GdkPixbuf* pixbuf = settings.icon ? pixbuf_of(*settings.icon) : nullptr) {
      gtk_status_icon_set_from_pixbuf(tray->icon, pixbuf);
      g_object_unref(pixbuf);
    }
    // The signal carries a raw pointer. The trays map keeps the tray alive behind it, and
    // remove_tray disconnects the handler before letting go.
    g_signal_connect(tray->icon, "button-press-event", G_CALLBACK(tray_button_pressed), tray.get());
    gtk_status_icon_set_visible(tray->icon, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!settings.menu.empty()) {
      tray->menu = gtk_menu_new();
      // Turns the new menu's floating reference into one the tray owns; remove_tray gives it back.
      g_object_ref_sink(tray->menu);
      for (const auto& entry : settings.menu) {
        GtkWidget* item =
            entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
        if (!entry.separator) {
          // Separators get neither an id nor a handler, so items holds only entries that can be
          // activated.
          tray->items[item] = entry.id;
          g_signal_connect(item, "activate", G_CALLBACK(tray_menu_item_activated), tray.get());
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), item);
      }
      gtk_widget_show_all(tray->menu);
    }
    // has_tray reads the map straight from its caller's thread, so changes to it need the lock.
    // The tray goes in last, when it is fully built.
    std::lock_guard lock(core->trays_mutex);
    core->trays[settings.id] = std::move(tray);
    return {};
  });
}

bool App::has_tray(std::string_view id) const {
  std::lock_guard lock(core_->trays_mutex);
  return core_->trays.find(id) != core_->trays.end();
}

bool App::remove_tray(std::string_view id) const {
  auto core = core_;
  auto removed = core->call<Result<bool>>([core, id = std::string(id)]() -> Result<bool> {
    // Keeps the tray alive after it leaves the map, so the lock can be dropped before the GTK
    // objects are taken down.
    std::shared_ptr<detail::TrayCore> tray;
    {
      std::lock_guard lock(core->trays_mutex);
      auto it = core->trays.find(id);
      if (it == core->trays.end()) return false;
      tray = it->second;
      core->trays.erase(it);
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(tray->icon, FALSE);
    // Someone else may still hold the icon after the unref below, so the handler with its raw tray
    // pointer is removed explicitly.
    g_signal_handlers_disconnect_by_data(tray->icon, tray.get());
    g_object_unref(tray->icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (tray->menu) {
      // Destroying the menu takes its items and their raw tray pointers along; the unref then
      // drops the reference sunk in create_tray.
      gtk_widget_destroy(tray->menu);
      g_object_unref(tray->menu);
    }
    return true;
  });
  // An unknown id and a failed call both come back as false.
  return removed.value_or(false);
}

#ifdef VORNW_TESTING
Status App::activate_tray_item_for_testing(std::string_view id, std::string_view item_id) const {
  auto core = core_;
  return core->call<Status>([core, id = std::string(id), item_id = std::string(item_id)]() -> Status {
    // The tray is copied out and the lock released before the item is activated, because the menu
    // handler may itself call has_tray or remove_tray, which take the same mutex.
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
        return {};
      }
    return fail(fmt::format("no tray menu item {}", item_id));
  });
}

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
    // Emits the real signal, so tray_button_pressed runs as it does for the pointer. With
    // double_click only the 2BUTTON event is sent, without the two presses before it, so on_icon
    // is called once.
    g_signal_emit_by_name(tray->icon, "button-press-event", event, &handled);
    gdk_event_free(event);
    // The press may have opened the menu; it is closed again so that it does not stay up after the
    // call.
    if (tray->menu) gtk_menu_popdown(GTK_MENU(tray->menu));
    return {};
  });
}
#endif

}  // namespace vornw::framework
