#include "shell/main/app_config.h"

#include <fmt/format.h>

#include <algorithm>

namespace vornw::shell {

const std::vector<std::string>& shell_command_names() {
  static const std::vector<std::string> names{
      "legacy_sdk_call", "login_background_resolve", "sns_login_open_window", "assist_open_window",
      "sns_login_pipe", "sns_login_msg", "assist_register_pipe", "sdk_pebble_login", "sdk_pebble_pay",
      "sdk_pebble_status", "legacy_install_get", "legacy_install_set", "legacy_install_scan",
      "legacy_pick_install_directory", "legacy_clear_and_redownload", "legacy_launcher_open_or_restore",
      "catalog_games_list", "catalog_games_detail", "catalog_servers_list", "catalog_servers_select",
      "runtime_launch_game", "runtime_prepare_update", "runtime_process_get", "game_update_check",
      "game_update_cancel", "delivery_task_create", "delivery_task_list", "delivery_task_pause",
      "delivery_task_resume", "delivery_task_retry", "delivery_task_cancel", "telemetry_init", "telemetry_login",
      "telemetry_track", "telemetry_set_super_properties", "telemetry_set_account_properties", "telemetry_flush",
      "source_config_get", "device_id_get", "diagnostics_write_log", "diagnostics_log_file_info",
      "platform_local_legacy_scan_state", "platform_local_mark_legacy_scan_done",
      "platform_mark_embed_interactive", "apply_main_window_profile", "shell_open_external_url",
      "tray_quit_application"};
  return names;
}

namespace {

// The development variant serves the front end from the development server on
// loopback: its pages get the embedded pages' commands and the policy lets the
// page reach the development servers. The release build knows neither.
#ifdef VORNW_DEV_SERVER
constexpr bool kDevServerBuild = true;
#else
constexpr bool kDevServerBuild = false;
#endif

std::vector<framework::Permission> permissions() {
  return {
      {"allow-apply-main-window-profile", {"apply_main_window_profile"}},
      {"allow-assist-open-window", {"assist_open_window"}},
      {"allow-assist-register-pipe", {"assist_register_pipe"}},
      {"allow-background-cache", {"login_background_resolve"}},
      {"allow-device-id", {"device_id_get"}},
      {"allow-file-logger", {"diagnostics_write_log", "diagnostics_log_file_info"}},
      {"allow-game-delivery",
       {"catalog_games_detail", "catalog_games_list", "catalog_servers_list", "catalog_servers_select",
        "legacy_install_scan", "legacy_install_set", "legacy_install_get", "legacy_clear_and_redownload",
        "legacy_pick_install_directory", "legacy_launcher_open_or_restore", "platform_local_legacy_scan_state",
        "platform_local_mark_legacy_scan_done", "shell_open_external_url", "platform_mark_embed_interactive",
        "game_update_check", "game_update_cancel", "delivery_task_create", "delivery_task_list",
        "delivery_task_pause", "delivery_task_resume", "delivery_task_cancel", "delivery_task_retry",
        "runtime_launch_game", "runtime_prepare_update", "runtime_process_get"}},
      {"allow-legacy-sdk", {"legacy_sdk_call"}},
      {"allow-sdk-pebble", {"sdk_pebble_login", "sdk_pebble_pay", "sdk_pebble_status"}},
      {"allow-shell-open-external-url", {"shell_open_external_url"}},
      {"allow-sns-login-msg", {"sns_login_msg"}},
      {"allow-sns-login-open-window", {"sns_login_open_window"}},
      {"allow-sns-login-pipe", {"sns_login_pipe"}},
      {"allow-source-config", {"source_config_get"}},
      {"allow-telemetry",
       {"telemetry_init", "telemetry_login", "telemetry_track", "telemetry_set_account_properties",
        "telemetry_set_super_properties", "telemetry_flush"}},
      {"allow-tray", {"tray_quit_application"}},
  };
}

std::vector<framework::Capability> capabilities(const AppHosts& h) {
  std::vector<std::string> main_commands;
  for (const auto& c : shell_command_names())
    if (c != "assist_register_pipe" && c != "sns_login_msg" && c != "sns_login_pipe") main_commands.push_back(c);
  for (const char* op : {"event|listen", "event|unlisten", "window|center", "window|close", "window|destroy",
                         "window|list", "window|hide", "window|minimize", "window|set_always_on_top",
                         "window|set_focus", "window|set_maximizable", "window|set_resizable", "window|set_size",
                         "window|show", "window|start_dragging", "window|unminimize"})
    main_commands.emplace_back(op);
  auto both = [](const std::string& host) {
    return std::vector<std::string>{"https://" + host, "http://" + host};
  };
  std::vector<std::string> main_remote = both("*." + h.main_domain);
  main_remote.push_back("https://" + h.second_domain);
  for (auto& o : both("*." + h.second_domain)) main_remote.push_back(o);
  std::vector<std::string> assist = both(h.account_host);
  for (auto& o : both(h.service_host)) assist.push_back(o);
  assist.push_back("https://*." + h.main_domain);
  assist.push_back("https://" + h.resource_host);
  std::vector<std::string> sns{"https://" + h.account_sdk_host,  "https://*." + h.main_domain,
                               "https://" + h.wechat_open_host,  "https://*." + h.wechat_domain,
                               "https://*." + h.qq_domain,       "https://" + h.qq_graph_host,
                               "https://" + h.qq_zone_users_host};
  std::vector<std::string> embedded{std::string(framework::kLocalOrigin)};
  if (kDevServerBuild) embedded.insert(embedded.end(), {"http://127.0.0.1", "http://localhost"});
  return {
      {"main-embedded", {"main"}, embedded, main_commands},
      {"main-remote", {"main"}, main_remote, {"shell_open_external_url"}},
      {"assist-remote", {"assist-*"}, assist, {"assist_register_pipe"}},
      {"sns-login-remote", {"sns-login-*"}, sns, {"sns_login_msg", "sns_login_pipe"}},
  };
}

std::vector<framework::CspDirective> csp(const AppHosts& h) {
  auto https = [](const std::string& host) { return "https://" + host; };
  std::vector<std::string> img{"'self'",
                               "data:",
                               https("*." + h.provider_domain),
                               https(h.activity_host),
                               https(h.service_host),
                               https(h.account_host),
                               https(h.account_sdk_host),
                               https(h.game_web_host),
                               https(h.second_web_host)};
  std::vector<std::string> connect{"'self'", https("*." + h.provider_domain)};
  if (kDevServerBuild) {
    const std::string port = std::to_string(h.dev_server_port);
    connect.insert(connect.end(), {"http://127.0.0.1:3000", "http://localhost:3000", "http://127.0.0.1:" + port,
                                   "http://localhost:" + port, "ws://127.0.0.1:" + port, "ws://localhost:" + port,
                                   "http://vornw.localhost", "https://vornw.localhost"});
  }
  connect.insert(connect.end(), {"vornw://localhost", https(h.telemetry_host), https(h.download_host),
                                 https(h.activity_host), https(h.service_host), https(h.account_host),
                                 https(h.account_sdk_host), https(h.game_web_host), https(h.second_web_host)});
  return {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", img},
      {"font-src", {"'self'", "data:"}},
      {"connect-src", connect},
      {"frame-src", {"'self'", "http:", "https:"}},
      {"media-src", {"'self'", "data:"}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'self'"}},
      {"form-action", {"'self'"}},
  };
}

}  // namespace

framework::AppConfig app_config(const AppHosts& hosts, const framework::AssetTable* assets) {
  framework::AppConfig config;
  config.product_name = "Ardent英雄";
  config.identifier = "com.vornw.ardentrally";
  config.version = "26.10.211639";
  config.csp = csp(hosts);
  config.permissions = permissions();
  config.capabilities = capabilities(hosts);
  config.assets = assets;
  return config;
}

std::vector<std::string> link_bridge_origins(const framework::AppConfig& config) {
  std::vector<std::string> origins;
  for (const auto& row : config.capabilities) {
    if (std::ranges::find(row.windows, "main") == row.windows.end()) continue;
    if (std::ranges::find(row.commands, "shell_open_external_url") == row.commands.end()) continue;
    origins.insert(origins.end(), row.origins.begin(), row.origins.end());
  }
  return origins;
}

}  // namespace vornw::shell
