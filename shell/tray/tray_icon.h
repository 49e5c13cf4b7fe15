#pragma once
// The tray icon "main" with its menu, over the framework's status icon, and
// the tray's view of the running application.
#include <optional>

#include "base/result.h"
#include "framework/app.h"
#include "shell/command_set/app_event_sink.h"
#include "shell/tray/tray.h"

namespace vornw::shell {

// The tray's view of the running application.
class AppTrayHost : public TrayHost {
 public:
  explicit AppTrayHost(framework::App app) : app_(app), events_(std::move(app)) {}
  void log(DiagnosticLogLevel level, std::string_view category, std::string_view message,
           std::optional<nlohmann::json> details) override;
  TrayRuntimeState& tray_state() override;
  EventSink& events() override;
  void exit(int code) override;
  bool has_main_window() override;
  Status show_main_window() override;
  Status unminimize_main_window() override;
  Status focus_main_window() override;

 private:
  framework::App app_;
  AppEventSink events_;
  TrayRuntimeState fallback_state_;  // only when the state object is missing
};

// The button of a pointer event on the status icon (1 left, 2 middle, 3
// right; any other number, such as the side buttons, is `other`).
TrayMouseButton tray_mouse_button(int button);

// The tray icon "main": tooltip "Ardent英雄", the menu "显示主窗口", a
// separator, "退出" (opened on a right click only), the application's default
// window icon; without one it logs the warning "系统托盘未找到默认窗口图标。"
// with details {"error": "missing_default_icon"} and leaves the image out.
framework::TraySettings tray_settings(const framework::App& app);

// Creates the tray icon of tray_settings unless it exists. Logs
// "系统托盘已初始化。". Errors: the framework's tray texts.
Status setup_tray(const framework::App& app);

}  // namespace vornw::shell
