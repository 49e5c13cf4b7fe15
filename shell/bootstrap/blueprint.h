#pragma once
// The desktop shell blueprint: a fixed description of the shell (main window,
// tray, navigation menu, start-up stages, single-instance policy, command
// groups, initial state), printed at start-up for diagnostics only.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace vornw::shell {

struct WindowBlueprint {
  std::string label, title, route;
  std::uint32_t width = 0, height = 0, min_width = 0, min_height = 0;
  bool visible = false, resizable = false;
};

enum class TrayMenuAction { show_main_window, quit_application };

struct TrayMenuItem {
  std::string id, title;
  TrayMenuAction action = TrayMenuAction::show_main_window;
};

struct TrayState {
  std::string icon_id, tooltip;
  std::vector<TrayMenuItem> menu_items;
};

struct NavItem {
  std::string id, title, route;
};

struct NavSection {
  std::string section;
  std::vector<NavItem> items;
};

enum class StartupStage {
  single_instance_check,
  initialize_window,
  bind_menu_and_tray,
  restore_local_state,
  connect_agent,
  fetch_remote_guards,
  emit_shell_ready,
};

struct LifecycleBlueprint {
  std::vector<StartupStage> stages;
  bool background_on_main_window_close = false;
  std::string restore_route_on_relaunch;
};

struct SingleInstancePolicy {
  bool enabled = false, focus_existing_window = false, restore_existing_window = false;
  std::string reopen_route;
};

struct CommandScope {
  std::string name, scope;
};

enum class ShellPhase { booting, ready, background, exiting };

struct ShellInitialState {
  ShellPhase phase = ShellPhase::booting;
  bool main_window_visible = false, tray_ready = false, single_instance_guarded = false;
};

struct DesktopShellBlueprint {
  WindowBlueprint window;
  TrayState tray;
  std::vector<NavSection> menu;
  LifecycleBlueprint lifecycle;
  SingleInstancePolicy single_instance;
  std::vector<CommandScope> commands;
  ShellInitialState initial_state;
};

// The blueprint with its fixed values.
DesktopShellBlueprint desktop_shell_blueprint();

// The blueprint as JSON, keys in declaration order, indented by two spaces.
std::string blueprint_json(const DesktopShellBlueprint& blueprint);

// With the debug switch on, prints "desktop shell blueprint initialized:", a
// line feed, the JSON and a line feed to `out`; with it off builds nothing.
void log_desktop_shell_blueprint(bool debug_switch, std::ostream& out);

}  // namespace vornw::shell
