#pragma once
// The desktop shell blueprint: a fixed description of the shell (main window,
// tray, navigation menu, start-up stages, single-instance policy, command
// groups, initial state), printed at start-up for diagnostics only.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "shell/records/record.h"
#include "shell/records/reply_records.h"

namespace vornw::shell {

struct WindowBlueprint {
  std::string label, title, route;
  std::uint32_t width = 0, height = 0, min_width = 0, min_height = 0;
  bool visible = false, resizable = false;
};

struct TrayMenuItem {
  std::string id, title;
  TrayMenuAction action = TrayMenuAction::ShowMainWindow;  // the record layer's enumeration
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

}  // namespace vornw::shell

namespace vornw {

VORNW_ENUM(shell::StartupStage, "single_instance_check", "initialize_window", "bind_menu_and_tray",
           "restore_local_state", "connect_agent", "fetch_remote_guards", "emit_shell_ready");
VORNW_ENUM(shell::ShellPhase, "booting", "ready", "background", "exiting");
VORNW_RECORD(shell::WindowBlueprint, field("label", &R::label), field("title", &R::title), field("route", &R::route),
             field("width", &R::width), field("height", &R::height), field("min_width", &R::min_width),
             field("min_height", &R::min_height), field("visible", &R::visible), field("resizable", &R::resizable));
VORNW_RECORD(shell::TrayMenuItem, field("id", &R::id), field("title", &R::title), field("action", &R::action));
VORNW_RECORD(shell::TrayState, field("icon_id", &R::icon_id), field("tooltip", &R::tooltip),
             field("menu_items", &R::menu_items));
VORNW_RECORD(shell::NavItem, field("id", &R::id), field("title", &R::title), field("route", &R::route));
VORNW_RECORD(shell::NavSection, field("section", &R::section), field("items", &R::items));
VORNW_RECORD(shell::LifecycleBlueprint, field("stages", &R::stages),
             field("background_on_main_window_close", &R::background_on_main_window_close),
             field("restore_route_on_relaunch", &R::restore_route_on_relaunch));
VORNW_RECORD(shell::SingleInstancePolicy, field("enabled", &R::enabled),
             field("focus_existing_window", &R::focus_existing_window),
             field("restore_existing_window", &R::restore_existing_window), field("reopen_route", &R::reopen_route));
VORNW_RECORD(shell::CommandScope, field("name", &R::name), field("scope", &R::scope));
VORNW_RECORD(shell::ShellInitialState, field("phase", &R::phase), field("main_window_visible", &R::main_window_visible),
             field("tray_ready", &R::tray_ready), field("single_instance_guarded", &R::single_instance_guarded));
VORNW_RECORD(shell::DesktopShellBlueprint, field("window", &R::window), field("tray", &R::tray),
             field("menu", &R::menu), field("lifecycle", &R::lifecycle),
             field("single_instance", &R::single_instance), field("commands", &R::commands),
             field("initial_state", &R::initial_state));

}  // namespace vornw

namespace vornw::shell {

// The blueprint with its fixed values.
DesktopShellBlueprint desktop_shell_blueprint();

// The blueprint as JSON by the record writer, keys in declaration order,
// indented by two spaces.
std::string blueprint_json(const DesktopShellBlueprint& blueprint);

// With the debug switch on, prints "desktop shell blueprint initialized:", a
// line feed, the JSON and a line feed to `out`; with it off builds nothing.
void log_desktop_shell_blueprint(bool debug_switch, std::ostream& out);

}  // namespace vornw::shell
