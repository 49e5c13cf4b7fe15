#pragma once
// The shell's command set: every command's declaration (name, mode, arguments
// in the order they are taken, reply) and the events the shell sends. A
// module gives its commands their bodies in its own commands.cpp with
// attach(d, commands::<name>(), body); the export lists every declaration.
#include <string>
#include <string_view>
#include <vector>

#include "shell/command_set/declaration.h"
#include "shell/records/argument_records.h"
#include "shell/records/launch_records.h"

namespace vornw::shell {

// The state objects that commands take, each defined by its module.
struct GameDeliveryState;
struct LegacyRuntimeState;
struct GameUpdateState;
struct TelemetryState;
struct TrayRuntimeState;
struct EmbedInteractiveState;
VORNW_STATE_NAME(GameDeliveryState);
VORNW_STATE_NAME(LegacyRuntimeState);
VORNW_STATE_NAME(GameUpdateState);
VORNW_STATE_NAME(TelemetryState);
VORNW_STATE_NAME(TrayRuntimeState);
VORNW_STATE_NAME(EmbedInteractiveState);

namespace commands {

namespace c = framework::command;
inline constexpr auto plain = CommandMode::plain;
inline constexpr auto async = CommandMode::async;

// Accounts, child windows and the partner SDK.
inline auto legacy_sdk_call() { return declare<async>("legacy_sdk_call", "json", c::app, c::required<Request>("requestData")); }
inline auto login_background_resolve() {
  return declare<async>("login_background_resolve", "LoginBackgroundResult", c::app, c::required<std::string>("configUrl"));
}
inline auto sns_login_open_window() {
  return declare<async>("sns_login_open_window", "null", c::app, c::required<std::string>("label"),
                        c::required<std::string>("url"), c::required<std::string>("title"),
                        c::required<double>("width"), c::required<double>("height"));
}
inline auto assist_open_window() {
  return declare<async>("assist_open_window", "null", c::app, c::required<std::string>("label"),
                        c::required<std::string>("url"), c::required<std::string>("title"),
                        c::required<double>("width"), c::required<double>("height"));
}
inline auto sns_login_pipe() { return declare<plain>("sns_login_pipe", "null", c::app, c::required<std::string>("token")); }
inline auto sns_login_msg() { return declare<plain>("sns_login_msg", "null", c::app, c::required<std::string>("msg")); }
inline auto assist_register_pipe() {
  return declare<plain>("assist_register_pipe", "null", c::app, c::required<std::string>("account"),
                        c::required<std::string>("password"));
}
inline auto sdk_pebble_login() {
  return declare<plain>("sdk_pebble_login", "SdkPebbleStatus", c::app, c::required<SdkPebbleConfig>("config"));
}
inline auto sdk_pebble_pay() { return declare<plain>("sdk_pebble_pay", "null", c::required<SdkPebblePayRequest>("request")); }
inline auto sdk_pebble_status() { return declare<plain>("sdk_pebble_status", "SdkPebbleStatus"); }

// Legacy client installation and catalog.
inline auto legacy_install_get() {
  return declare_blocking("legacy_install_get", "LegacyInstallGetResult", "读取安装目录任务失败: ", c::app);
}
inline auto legacy_install_set() {
  return declare_blocking("legacy_install_set", "LegacyInstallSetResult", "设置安装目录任务失败: ", c::app,
                          c::required<LegacyInstallSetRequest>("request"));
}
inline auto legacy_install_scan() {
  return declare_blocking("legacy_install_scan", "LegacyInstallScanResult", "扫描历史安装目录任务失败: ", c::app,
                          c::optional<bool>("deepScan"));
}
inline auto legacy_pick_install_directory() {
  return declare_blocking("legacy_pick_install_directory", "LegacyPickDirectoryResult", "目录选择任务失败: ", c::app,
                          c::window);
}
inline auto legacy_clear_and_redownload() {
  return declare<plain>("legacy_clear_and_redownload", "LegacyClearAndRedownloadResult", c::app,
                        c::required<LegacyClearAndRedownloadRequest>("request"));
}
inline auto legacy_launcher_open_or_restore() {
  return declare<plain>("legacy_launcher_open_or_restore", "LegacyRestoreStatus", c::app,
                        c::state<GameDeliveryState>("deliveryState"));
}
inline auto catalog_games_list() {
  return declare<plain>("catalog_games_list", "CatalogPage", c::app, c::required<ListGamesRequest>("request"));
}
inline auto catalog_games_detail() {
  return declare<plain>("catalog_games_detail", "CatalogGameDetail", c::app, c::required<GetGameDetailRequest>("request"));
}
inline auto catalog_servers_list() {
  return declare<plain>("catalog_servers_list", "list<CatalogServer>", c::app, c::required<ListServersRequest>("request"));
}
inline auto catalog_servers_select() {
  return declare<plain>("catalog_servers_select", "CatalogServerSelection", c::app,
                        c::required<SelectServerRequest>("request"));
}

// Game runtime and update.
inline auto runtime_launch_game() {
  return declare<async>("runtime_launch_game", "LaunchGameResult", c::app, c::state<LegacyRuntimeState>(),
                        c::required<LaunchGameRequest>("request"));
}
inline auto runtime_prepare_update() {
  return declare<plain>("runtime_prepare_update", "LaunchGameResult", c::app, c::state<LegacyRuntimeState>(),
                        c::required<PrepareGameUpdateRequest>("request"));
}
inline auto runtime_process_get() {
  return declare<plain>("runtime_process_get", "RuntimeProcessState", c::state<LegacyRuntimeState>(),
                        c::required<GetProcessStateRequest>("request"));
}
inline auto game_update_check() {
  return declare<async>("game_update_check", "GameUpdateCheckResult", c::app, c::state<GameUpdateState>(),
                        c::required<CheckUpdateRequest>("request"));
}
inline auto game_update_cancel() {
  return declare<plain>("game_update_cancel", "null", c::app, c::state<GameUpdateState>(),
                        c::required<CancelUpdateRequest>("request"));
}

// Game delivery.
inline auto delivery_task_create() {
  return declare<plain>("delivery_task_create", "DeliveryTask", c::app, c::state<GameDeliveryState>(),
                        c::required<DeliveryTaskCreateRequest>("request"));
}
inline auto delivery_task_list() {
  return declare<plain>("delivery_task_list", "list<DeliveryTask>", c::state<GameDeliveryState>(),
                        c::optional<ListTasksRequest>("request"));
}
inline auto delivery_task_action(std::string_view name) {
  return declare<plain>(name, "DeliveryTaskActionResult", c::app, c::state<GameDeliveryState>(),
                        c::required<TaskByIdRequest>("request"));
}
inline auto delivery_task_pause() { return delivery_task_action("delivery_task_pause"); }
inline auto delivery_task_resume() { return delivery_task_action("delivery_task_resume"); }
inline auto delivery_task_retry() { return delivery_task_action("delivery_task_retry"); }
inline auto delivery_task_cancel() { return delivery_task_action("delivery_task_cancel"); }

// Shell telemetry.
template <class Request>
auto telemetry_command(std::string_view name, std::string_view reply) {
  return declare<plain>(name, reply, c::app, c::state<TelemetryState>(), c::required<Request>("request"));
}
inline auto telemetry_init() { return telemetry_command<TelemetryInitRequest>("telemetry_init", "TelemetryInitResult"); }
inline auto telemetry_login() {
  return telemetry_command<TelemetryLoginRequest>("telemetry_login", "TelemetryLoginResult");
}
inline auto telemetry_track() {
  return telemetry_command<TelemetryTrackRequest>("telemetry_track", "TelemetryTrackResult");
}
inline auto telemetry_set_super_properties() {
  return telemetry_command<TelemetrySetSuperPropertiesRequest>("telemetry_set_super_properties",
                                                               "TelemetryPropertiesResult");
}
inline auto telemetry_set_account_properties() {
  return telemetry_command<TelemetrySetAccountPropertiesRequest>("telemetry_set_account_properties",
                                                                 "TelemetryPropertiesResult");
}
inline auto telemetry_flush() {
  return declare<plain>("telemetry_flush", "TelemetryFlushResult", c::app, c::state<TelemetryState>(),
                        c::optional<TelemetryFlushRequest>("request"));
}

// Shell host.
inline auto source_config_get() { return declare<plain>("source_config_get", "SourceConfig", c::app); }
inline auto device_id_get() {
  return declare<plain>("device_id_get", "text", c::app, c::optional<std::string>("candidate"));
}
inline auto diagnostics_write_log() {
  return declare<plain>("diagnostics_write_log", "DiagnosticLogEntry", c::app,
                        c::required<WriteDiagnosticLogRequest>("request"));
}
inline auto diagnostics_log_file_info() {
  return declare<plain>("diagnostics_log_file_info", "DiagnosticLogFileInfo", c::app);
}
inline auto platform_local_legacy_scan_state() {
  return declare<plain>("platform_local_legacy_scan_state", "PlatformLocalScanState");
}
inline auto platform_local_mark_legacy_scan_done() {
  return declare<plain>("platform_local_mark_legacy_scan_done", "null");
}
inline auto platform_mark_embed_interactive() { return declare<plain>("platform_mark_embed_interactive", "null", c::state<EmbedInteractiveState>()); }
inline auto apply_main_window_profile() {
  return declare<plain>("apply_main_window_profile", "null", c::app, c::required<std::string>("profile"));
}
inline auto shell_open_external_url() {
  return declare<plain>("shell_open_external_url", "null", c::required<std::string>("url"));
}
inline auto tray_quit_application() {
  return declare<plain>("tray_quit_application", "null", c::app, c::state<TrayRuntimeState>());
}

}  // namespace commands

// Every declared command, in the command set's order; the argument records
// and enumerations they read join `catalog`.
std::vector<CommandInfo> declared_commands(RecordCatalog& catalog);

// An event the shell sends: its name, its payload (a record's name or a
// description of the JSON value) and its target ("main", "main, else all", "all").
struct EventInfo {
  std::string name;
  std::string payload;
  std::string target;
};

// The shell's events, in the order the front end's listeners name them.
const std::vector<EventInfo>& declared_events();

// "plain", "async" or "blocking".
std::string_view command_mode_name(CommandMode mode);

}  // namespace vornw::shell
