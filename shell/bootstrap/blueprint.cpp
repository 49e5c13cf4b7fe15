#include "shell/bootstrap/blueprint.h"

#include <nlohmann/json.hpp>

namespace vornw::shell {
namespace {

using Json = nlohmann::ordered_json;

const char* name_of(TrayMenuAction action) {
  switch (action) {
    case TrayMenuAction::show_main_window: return "show_main_window";
    case TrayMenuAction::quit_application: return "quit_application";
  }
  return "";
}

const char* name_of(StartupStage stage) {
  switch (stage) {
    case StartupStage::single_instance_check: return "single_instance_check";
    case StartupStage::initialize_window: return "initialize_window";
    case StartupStage::bind_menu_and_tray: return "bind_menu_and_tray";
    case StartupStage::restore_local_state: return "restore_local_state";
    case StartupStage::connect_agent: return "connect_agent";
    case StartupStage::fetch_remote_guards: return "fetch_remote_guards";
    case StartupStage::emit_shell_ready: return "emit_shell_ready";
  }
  return "";
}

const char* name_of(ShellPhase phase) {
  switch (phase) {
    case ShellPhase::booting: return "booting";
    case ShellPhase::ready: return "ready";
    case ShellPhase::background: return "background";
    case ShellPhase::exiting: return "exiting";
  }
  return "";
}

Json to_json(const WindowBlueprint& w) {
  return Json{{"label", w.label},         {"title", w.title},           {"route", w.route},
              {"width", w.width},         {"height", w.height},         {"min_width", w.min_width},
              {"min_height", w.min_height}, {"visible", w.visible},     {"resizable", w.resizable}};
}

Json to_json(const TrayState& t) {
  Json items = Json::array();
  for (const auto& item : t.menu_items)
    items.push_back(Json{{"id", item.id}, {"title", item.title}, {"action", name_of(item.action)}});
  return Json{{"icon_id", t.icon_id}, {"tooltip", t.tooltip}, {"menu_items", std::move(items)}};
}

Json to_json(const std::vector<NavSection>& menu) {
  Json sections = Json::array();
  for (const auto& section : menu) {
    Json items = Json::array();
    for (const auto& item : section.items)
      items.push_back(Json{{"id", item.id}, {"title", item.title}, {"route", item.route}});
    sections.push_back(Json{{"section", section.section}, {"items", std::move(items)}});
  }
  return sections;
}

Json to_json(const LifecycleBlueprint& l) {
  Json stages = Json::array();
  for (auto stage : l.stages) stages.push_back(name_of(stage));
  return Json{{"stages", std::move(stages)},
              {"background_on_main_window_close", l.background_on_main_window_close},
              {"restore_route_on_relaunch", l.restore_route_on_relaunch}};
}

Json to_json(const SingleInstancePolicy& p) {
  return Json{{"enabled", p.enabled},
              {"focus_existing_window", p.focus_existing_window},
              {"restore_existing_window", p.restore_existing_window},
              {"reopen_route", p.reopen_route}};
}

Json to_json(const std::vector<CommandScope>& commands) {
  Json out = Json::array();
  for (const auto& c : commands) out.push_back(Json{{"name", c.name}, {"scope", c.scope}});
  return out;
}

Json to_json(const ShellInitialState& s) {
  return Json{{"phase", name_of(s.phase)},
              {"main_window_visible", s.main_window_visible},
              {"tray_ready", s.tray_ready},
              {"single_instance_guarded", s.single_instance_guarded}};
}

}  // namespace

DesktopShellBlueprint desktop_shell_blueprint() {
  DesktopShellBlueprint b;
  b.window = {"main", "VornW Platform Next", "/home", 1440, 960, 1180, 760, true, true};
  b.tray = {"main",
            "Ardent英雄",
            {{"show-main-window", "显示主窗口", TrayMenuAction::show_main_window},
             {"quit-application", "退出", TrayMenuAction::quit_application}}};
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
  b.initial_state = {ShellPhase::booting, true, false, true};
  return b;
}

std::string blueprint_json(const DesktopShellBlueprint& b) {
  Json json{{"window", to_json(b.window)},
            {"tray", to_json(b.tray)},
            {"menu", to_json(b.menu)},
            {"lifecycle", to_json(b.lifecycle)},
            {"single_instance", to_json(b.single_instance)},
            {"commands", to_json(b.commands)},
            {"initial_state", to_json(b.initial_state)}};
  return json.dump(2, ' ', false, Json::error_handler_t::replace);
}

void log_desktop_shell_blueprint(bool debug_switch, std::ostream& out) {
  if (!debug_switch) return;
  out << "desktop shell blueprint initialized:\n" << blueprint_json(desktop_shell_blueprint()) << '\n';
  out.flush();
}

}  // namespace vornw::shell
