/*
 * Fills in the fixed description of the shell and writes it to a stream as JSON when asked.
 * log_desktop_shell_blueprint leads through all of it: with the switch on it builds the blueprint,
 * has blueprint_json turn it into text and flushes the stream. The values are literals and there
 * is no shared state, so each call gives the same description.
 */
#include "shell/bootstrap/blueprint.h"

namespace vornw::shell {
DesktopShellBlueprint desktop_shell_blueprint() {
  DesktopShellBlueprint b;
  // The values are matched to members by position: 1440 by 960 is the size, 1180 by 760 the
  // minimum. Swapping two members of the same type in the struct would still compile and silently
  // exchange their values.
  b.window = {"main", "VornW Platform Next", "/home", 1440, 960, 1180, 760, true, true};
  b.tray = {"main",
            "Ardent英雄",
            {{"show-main-window", "显示主窗口", TrayMenuAction::ShowMainWindow},
             {"quit-application", "退出", TrayMenuAction::QuitApplication}}};
  b.menu = {{"navigation",
             {{"menu-home", "首页", "/home"}, {"menu-downloads", "下载中心", "/downloads"}}},
            {"support",
             {{"menu-diagnostics", "诊断与日志", "/diagnostics"},
              {"menu-about", "关于", "/settings/about"}}}};
  b.lifecycle = {{StartupStage::single_instance_check, StartupStage::initialize_window,
                  StartupStage::bind_menu_and_tray, StartupStage::restore_local_state,
                  StartupStage::connect_agent, StartupStage::fetch_remote_guards,
                  StartupStage::emit_shell_ready},
                 true,
                 "/home"};
  b.single_instance = {true, true, true, "/home"};
  b.commands = {
      {"auth.login.password", "auth"},
      {"auth.login.phone", "auth"},
      {"catalog.games.list", "catalog"},
      {"catalog.servers.list", "catalog"},
      {"catalog.servers.select", "catalog"},
      {"delivery.task.create", "delivery"},
      {"game_update.check", "game_update"},
      {"game_update.cancel", "game_update"},
      {"runtime.launch", "runtime"},
      {"runtime.process.get", "runtime"},
      {"platform.settings.basic.get", "platform"},
      {"telemetry.init", "telemetry"},
      {"telemetry.login", "telemetry"},
      {"telemetry.track", "telemetry"},
      {"telemetry.account_properties.set", "telemetry"},
      {"telemetry.super_properties.set", "telemetry"},
      {"telemetry.flush", "telemetry"},
  };
  // The phase is still booting: the window counts as visible and the single instance as guarded,
  // but the tray is not ready.
  b.initial_state = {ShellPhase::booting, true, false, true};
  return b;
}

std::string blueprint_json(const DesktopShellBlueprint& b) { return write_json_pretty(b); }

void log_desktop_shell_blueprint(bool debug_switch, std::ostream& out) {
  if (!debug_switch) return;
  out << "desktop shell blueprint initialized:\n" << blueprint_json(desktop_shell_blueprint()) << '\n';
  out.flush();
}

}  // namespace vornw::shell
