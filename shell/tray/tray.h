#pragma once
// The tray's menu and icon actions and the quit path: the only normal end of
// the shell. Quitting is a hand-shake with the front end: the tray asks it to
// wind down, the front end answers with tray_quit_application, and a fallback
// timer ends the process when it does not answer.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "framework/tray.h"
#include "shell/command_set/events.h"
#include "shell/records/reply_records.h"

namespace vornw::shell {

inline constexpr const char* kTrayIconId = "main";
inline constexpr const char* kTrayTooltip = "Ardent英雄";
inline constexpr const char* kTrayShowMainWindow = "show-main-window";
inline constexpr const char* kTrayQuitApplication = "quit-application";

inline constexpr const char* kQuitFrontendConfirmed = "tray_frontend_confirmed";
inline constexpr const char* kQuitFrontendTimeout = "tray_frontend_timeout";
inline constexpr const char* kQuitEmitFailed = "tray_emit_failed";

// State object 5: the quitting flag, set once when the quit path starts, and
// how long the tray waits for the front end's answer to a quit request (a
// setting; 8 s).
struct TrayRuntimeState {
  std::atomic<bool> quitting{false};
  std::chrono::milliseconds quit_fallback_delay{8000};
};

// What the tray needs of the running application.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // write_log.
  virtual void log(DiagnosticLogLevel level, std::string_view category, std::string_view message,
                   std::optional<nlohmann::json> details) = 0;
  virtual TrayRuntimeState& tray_state() = 0;
  // Where the tray's quit request (events::tray_quit_requested, to the window
  // "main" only) goes.
  virtual EventSink& events() = 0;
  // Asks the framework to leave its loop and end the process with `code`.
  virtual void exit(int code) = 0;
  // Window requests on "main"; false from has_main_window when it is absent.
  virtual bool has_main_window() = 0;
  virtual Status show_main_window() = 0;
  virtual Status unminimize_main_window() = 0;
  virtual Status focus_main_window() = 0;
};

// Runs the quit path once per process: logs "程序即将退出。" with the reason
// and exits with code 0. Later calls do nothing.
void quit_application(TrayHost& host, TrayRuntimeState& state, std::string_view reason);

// The tray's "退出": logs the request, emits it to the front end and starts the
// fallback timer; an undelivered request quits at once ("tray_emit_failed").
void request_tray_quit(const std::shared_ptr<TrayHost>& host);

// Shows, unminimises and focuses the main window; a failed show is logged as a
// tray warning. Nothing without a main window.
void show_main_window_from_tray(TrayHost& host);

// The menu's entries: "show-main-window" and "quit-application"; any other id is ignored.
void on_tray_menu(const std::shared_ptr<TrayHost>& host, std::string_view id);

enum class TrayMouseButton { left, right, middle, other };
using framework::TrayIconEventKind;
struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::click;
  TrayMouseButton button = TrayMouseButton::left;
};

// A left double click shows the main window; everything else is ignored.
void on_tray_icon(TrayHost& host, const TrayIconEvent& event);

// A tray warning with details {"error": error}.
void log_tray_failure(TrayHost& host, std::string_view message, std::string_view error);

}  // namespace vornw::shell
