/*
 * Turns tray menu choices and icon events into window requests or a quit, working through
 * TrayHost. A quit is first offered to the front end while a detached thread waits as a fallback.
 * Confirmation, timeout and a failed emit all meet in quit_application, where the shared flag lets
 * the first one through.
 */
#include "shell/tray/tray.h"

#include <system_error>
#include <thread>

#include "framework/callback_guard.h"

namespace vornw::shell {
void quit_application(TrayHost& host, TrayRuntimeState& state, std::string_view reason) {
  // The exchange tests and sets in one step, so the command and the timer thread cannot both pass.
  if (state.quitting.exchange(true)) return;
  host.log(DiagnosticLogLevel::Info, "platform.tray", "程序即将退出。", nlohmann::json{{"reason", std::string(reason)}});
  host.exit(0);
}

void request_tray_quit(const std::shared_ptr<TrayHost>& host) {
  host->log(DiagnosticLogLevel::Info, "platform.tray", "用户通过系统托盘请求退出程序。", std::nullopt);
  if (!emit(host->events(), events::tray_quit_requested)) {
    quit_application(*host, host->tray_state(), kQuitEmitFailed);
    return;
  }
  try {
    // The copied pointer keeps the host alive for the thread after this function has returned.
    std::thread([host, delay = host->tray_state().quit_fallback_delay] {
      std::this_thread::sleep_for(delay);
      quit_application(*host, host->tray_state(), kQuitFrontendTimeout);
    }).detach();
  } catch (const std::system_error&) {
    // No fallback means no quit at all: the framework's callback guard ends
    // the process with 101.
    throw framework::FatalError("failed to spawn thread");
  }
}

void log_tray_failure(TrayHost& host, std::string_view message, std::string_view error) {
  host.log(DiagnosticLogLevel::Warning, "platform.tray", message, nlohmann::json{{"error", std::string(error)}});
}

void show_main_window_from_tray(TrayHost& host) {
  if (!host.has_main_window()) return;
  // A window that could not be shown is neither unminimised nor focused.
  if (auto shown = host.show_main_window(); !shown) {
    log_tray_failure(host, "显示主窗口失败。", shown.error());
    return;
  }
  (void)host.unminimize_main_window();
  (void)host.focus_main_window();
}

void on_tray_menu(const std::shared_ptr<TrayHost>& host, std::string_view id) {
  if (id == kTrayShowMainWindow) {
    show_main_window_from_tray(*host);
  } else if (id == kTrayQuitApplication) {
    request_tray_quit(host);
  }
}

void on_tray_icon(TrayHost& host, const TrayIconEvent& event) {
  if (event.kind == TrayIconEventKind::double_click && event.button == TrayMouseButton::left)
    show_main_window_from_tray(host);
}

}  // namespace vornw::shell
