#include "shell/command_set/command_set.h"

#include <map>

namespace vornw::shell {

bool RecordCatalog::has_record(std::string_view name) const {
  for (const auto& r : records)
    if (r.name == name) return true;
  return false;
}

bool RecordCatalog::has_enum(std::string_view name) const {
  for (const auto& e : enums)
    if (e.name == name) return true;
  return false;
}

std::vector<CommandInfo> declared_commands(RecordCatalog& catalog) {
  using namespace commands;
  auto d = [&](const auto& decl) { return describe(decl, catalog); };
  return {
      d(legacy_sdk_call()),
      d(login_background_resolve()),
      d(sns_login_open_window()),
      d(assist_open_window()),
      d(sns_login_pipe()),
      d(sns_login_msg()),
      d(assist_register_pipe()),
      d(sdk_pebble_login()),
      d(sdk_pebble_pay()),
      d(sdk_pebble_status()),
      d(legacy_install_get()),
      d(legacy_install_set()),
      d(legacy_install_scan()),
      d(legacy_pick_install_directory()),
      d(legacy_clear_and_redownload()),
      d(legacy_launcher_open_or_restore()),
      d(catalog_games_list()),
      d(catalog_games_detail()),
      d(catalog_servers_list()),
      d(catalog_servers_select()),
      d(runtime_launch_game()),
      d(runtime_prepare_update()),
      d(runtime_process_get()),
      d(game_update_check()),
      d(game_update_cancel()),
      d(delivery_task_create()),
      d(delivery_task_list()),
      d(delivery_task_pause()),
      d(delivery_task_resume()),
      d(delivery_task_retry()),
      d(delivery_task_cancel()),
      d(telemetry_init()),
      d(telemetry_login()),
      d(telemetry_track()),
      d(telemetry_set_super_properties()),
      d(telemetry_set_account_properties()),
      d(telemetry_flush()),
      d(source_config_get()),
      d(device_id_get()),
      d(diagnostics_write_log()),
      d(diagnostics_log_file_info()),
      d(platform_local_legacy_scan_state()),
      d(platform_local_mark_legacy_scan_done()),
      d(platform_mark_embed_interactive()),
      d(apply_main_window_profile()),
      d(shell_open_external_url()),
      d(tray_quit_application()),
  };
}

std::vector<EventInfo> declared_events(RecordCatalog& catalog) {
  using namespace commands;
  auto e = [&](const auto& decl) { return describe(decl, catalog); };
  return {
      e(delivery_task_progress),
      e(delivery_task_state_changed),
      e(delivery_task_failed),
      e(runtime_process_state_changed),
      e(game_update_state_changed),
      e(telemetry_flushed),
      e(tray_quit_requested),
      e(legacy_launcher_restore),
      e(sns_login_pipe_event),
      e(sns_login_msg_event),
      e(assist_register_pipe_event),
      e(pebble_sdk_login_result),
      e(pebble_sdk_status),
      e(pebble_sdk_account_changed),
      e(pebble_sdk_pay_result),
  };
}

const std::vector<std::string>& declared_command_names() {
  static const std::vector<std::string> names = [] {
    RecordCatalog catalog;
    std::vector<std::string> out;
    for (const auto& c : declared_commands(catalog)) out.push_back(c.name);
    return out;
  }();
  return names;
}

std::vector<std::string> commands_granted_to(Pages pages) {
  RecordCatalog catalog;
  std::vector<std::string> out;
  for (const auto& c : declared_commands(catalog))
    if (has(c.grant.pages, pages)) out.push_back(c.name);
  return out;
}

std::vector<framework::Permission> declared_permissions() {
  RecordCatalog catalog;
  std::map<std::string, std::vector<std::string>, std::less<>> sets;
  for (const auto& c : declared_commands(catalog)) sets[std::string(c.grant.permission)].push_back(c.name);
  std::vector<framework::Permission> out;
  for (auto& [name, commands] : sets) out.push_back({name, std::move(commands)});
  return out;
}

}  // namespace vornw::shell
