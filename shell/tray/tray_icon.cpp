/*
 * Connects the tray logic to the framework: AppTrayHost carries out its requests on the running
 * app, and setup_tray creates the icon from settings whose callbacks build a new host for each
 * event. The hosts share the app's TrayRuntimeState, which is how a quit begun by one is seen by
 * another.
 */
#include "shell/tray/tray_icon.h"

#include <memory>

#include "shell/file_logger/file_logger.h"

namespace vornw::shell {
namespace {

constexpr const char* kMainWindow = "main";

}  // namespace

TrayMouseButton tray_mouse_button(int button) {
  // The middle button is 2 and the right one 3, unlike the order of the enum.
  switch (button) {
    case 1: return TrayMouseButton::left;
    case 2: return TrayMouseButton::middle;
    case 3: return TrayMouseButton::right;
    default: return TrayMouseButton::other;
  }
}

// ---- tray

void AppTrayHost::log(DiagnosticLogLevel level, std::string_view category, std::string_view message,
                      std::optional<nlohmann::json> details) {
  write_log(level, category, message, std::move(details));
}

TrayRuntimeState& AppTrayHost::tray_state() {
  auto state = app_.state<TrayRuntimeState>();
  // Without a registered state the host uses its own, so the quitting flag is then shared only by
  // users of this one host.
  return state ? *state : fallback_state_;
}

EventSink& AppTrayHost::events() { return events_; }

void AppTrayHost::exit(int code) { app_.exit(code); }

bool AppTrayHost::has_main_window() { return app_.get_window(kMainWindow).has_value(); }

Status AppTrayHost::show_main_window() {
  // The window is looked up on each call, since it may have gone since has_main_window was asked.
  auto window = app_.get_window(kMainWindow);
  if (!window) return fail("missing main window");
  return window->show();
}

Status AppTrayHost::unminimize_main_window() {
  auto window = app_.get_window(kMainWindow);
  if (!window) return fail("missing main window");
  return window->unminimize();
}

Status AppTrayHost::focus_main_window() {
  auto window = app_.get_window(kMainWindow);
  if (!window) return fail("missing main window");
  return window->set_focus();
}

// ---- the icon

framework::TraySettings tray_settings(const framework::App& app) {
  framework::TraySettings settings;
  settings.id = kTrayIconId;
  settings.tooltip = kTrayTooltip;
  settings.menu = {{kTrayShowMainWindow, "显示主窗口", false}, {"", "", true}, {kTrayQuitApplication, "退出", false}};
  settings.menu_on_left_click = false;
  settings.on_menu = [](const framework::App& app, const std::string& item_id) {
    // Shared ownership is needed here because a quit request passes the host to a thread that
    // outlives this callback; the icon handler needs it only for the call.
    on_tray_menu(std::make_shared<AppTrayHost>(app), item_id);
  };
  settings.on_icon = [](const framework::App& app, const framework::TrayIconEvent& event) {
    AppTrayHost host(app);
    on_tray_icon(host, TrayIconEvent{event.kind, tray_mouse_button(event.button)});
  };
  // A missing icon is only logged, and the tray is still created without one.
  if (const auto& icon = app.default_window_icon()) {
    settings.icon = *icon;
  } else {
    AppTrayHost host(app);
    log_tray_failure(host, "系统托盘未找到默认窗口图标。", "missing_default_icon");
  }
  return settings;
}

Status setup_tray(const framework::App& app) {
  // A repeated call succeeds without creating a second icon or logging again.
  if (app.has_tray(kTrayIconId)) return {};
  if (auto created = app.create_tray(tray_settings(app)); !created) return created;
  write_log(DiagnosticLogLevel::Info, "platform.tray", "系统托盘已初始化。");
  return {};
}

}  // namespace vornw::shell
