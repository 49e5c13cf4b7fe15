/*
 * Turns the command set into typed values: each command's function under `commands` returns a
 * declaration with a name, a grant and an argument list but no body. `for_each_declaration` calls
 * those functions one by one, and the listing functions after it derive names, grants and
 * permission sets from that pass. `attach` takes the same declarations to bind bodies, so a name
 * and its argument order have one source. A new command needs both its function and a line in
 * `for_each_declaration`; with the function alone it could be attached but would appear in no
 * list.
 */
#pragma once
// The shell's command set: every command's declaration (name, who may call
// it, mode, arguments in the order they are taken, reply type) and the events
// the shell sends with their payload types. A module gives its commands their
// bodies in its own commands.cpp with attach(d, commands::<name>(), body); the
// export lists every declaration, the application's configuration takes the
// names and grants from them.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app_config.h"
#include "shell/command_set/declaration.h"
#include "shell/records/argument_records.h"
#include "shell/records/catalog_records.h"
#include "shell/records/delivery_records.h"
#include "shell/records/host_records.h"
#include "shell/records/launch_records.h"
#include "shell/records/remote_config.h"
#include "shell/records/reply_records.h"
#include "shell/records/runtime_records.h"

namespace vornw::shell {

// The state objects that commands take, each defined by its module.
struct GameDeliveryState;
struct LegacyRuntimeState;
struct GameUpdateState;
struct TelemetryState;
struct TrayRuntimeState;
struct EmbedInteractiveState;
// Argument listings name a state by its type, for example `state:state:LegacyRuntimeState`. The
// types are only forward declared here, so this header must not depend on their size or members.
VORNW_STATE_NAME(GameDeliveryState);
VORNW_STATE_NAME(LegacyRuntimeState);
VORNW_STATE_NAME(GameUpdateState);
VORNW_STATE_NAME(TelemetryState);
VORNW_STATE_NAME(TrayRuntimeState);
VORNW_STATE_NAME(EmbedInteractiveState);

namespace commands {

namespace c = framework::command;
// Mode values for the first template argument of `declare`. They are not `c::plain`, with which
// the tests wrap a body for the dispatcher. The blocking mode has no short name here because those
// commands go through `declare_blocking`, which also takes a failure text.
inline constexpr auto plain = CommandMode::plain;
inline constexpr auto async = CommandMode::async;

// The permission sets; each is granted to the embedded pages of the main
// window unless it names other pages.
inline constexpr Grant apply_main_window_profile_set{"allow-apply-main-window-profile"};
inline constexpr Grant assist_open_window_set{"allow-assist-open-window"};
// Naming pages replaces the default instead of adding to it, so the embedded pages do not get this
// set. The same holds for the two sets below that name `sns_login_remote`. A set that should keep
// the embedded pages has to list them again, as `shell_open_external_url_set` does.
inline constexpr Grant assist_register_pipe_set{"allow-assist-register-pipe", Pages::assist_remote};
inline constexpr Grant background_cache_set{"allow-background-cache"};
inline constexpr Grant device_id_set{"allow-device-id"};
inline constexpr Grant file_logger_set{"allow-file-logger"};
// Covers more commands than any other set: installation, catalog, runtime, update and delivery,
// and also the three `platform_` commands. A command declared with it is granted to the embedded
// pages without any further change.
inline constexpr Grant game_delivery_set{"allow-game-delivery"};
inline constexpr Grant legacy_sdk_set{"allow-legacy-sdk"};
inline constexpr Grant sdk_pebble_set{"allow-sdk-pebble"};
// The maker's own pages in the main window may open links outside too.
inline constexpr Grant shell_open_external_url_set{"allow-shell-open-external-url",
                                                   Pages::embedded | Pages::main_remote};
inline constexpr Grant sns_login_msg_set{"allow-sns-login-msg", Pages::sns_login_remote};
inline constexpr Grant sns_login_open_window_set{"allow-sns-login-open-window"};
inline constexpr Grant sns_login_pipe_set{"allow-sns-login-pipe", Pages::sns_login_remote};
inline constexpr Grant source_config_set{"allow-source-config"};
inline constexpr Grant telemetry_set{"allow-telemetry"};
inline constexpr Grant tray_set{"allow-tray"};

// Accounts, child windows and the partner SDK.
inline auto legacy_sdk_call() {
  // The caller's JSON has to use the key `requestData`, unlike the `request` key of the catalog
  // and delivery commands.
  return declare<async, LegacySdkReply>("legacy_sdk_call", legacy_sdk_set, c::app, c::required<Request>("requestData"));
}
inline auto login_background_resolve() {
  return declare<async, LoginBackgroundResult>("login_background_resolve", background_cache_set, c::app,
                                               c::required<std::string>("configUrl"));
}
// A body receives these by position after the application handle. `label`, `url` and `title` are
// all strings, and `width` and `height` are both doubles, so a body with two of them swapped still
// compiles. `assist_open_window` has the same shape and the same trap.
inline auto sns_login_open_window() {
  return declare<async, void>("sns_login_open_window", sns_login_open_window_set, c::app,
                              c::required<std::string>("label"), c::required<std::string>("url"),
                              c::required<std::string>("title"), c::required<double>("width"),
                              c::required<double>("height"));
}
inline auto assist_open_window() {
  return declare<async, void>("assist_open_window", assist_open_window_set, c::app, c::required<std::string>("label"),
                              c::required<std::string>("url"), c::required<std::string>("title"),
                              c::required<double>("width"), c::required<double>("height"));
}
// A `void` reply is listed as `null`. This command and `sns_login_msg` sit in separate permission
// sets although both are granted to the same pages, so either can be granted without the other.
inline auto sns_login_pipe() {
  return declare<plain, void>("sns_login_pipe", sns_login_pipe_set, c::app, c::required<std::string>("token"));
}
inline auto sns_login_msg() {
  return declare<plain, void>("sns_login_msg", sns_login_msg_set, c::app, c::required<std::string>("msg"));
}
// `account` and `password` have the same type, so only their order here tells a body which string
// is which.
inline auto assist_register_pipe() {
  return declare<plain, void>("assist_register_pipe", assist_register_pipe_set, c::app,
                              c::required<std::string>("account"), c::required<std::string>("password"));
}
inline auto sdk_pebble_login() {
  return declare<plain, SdkPebbleStatus>("sdk_pebble_login", sdk_pebble_set, c::app,
                                         c::required<SdkPebbleConfig>("config"));
}
// Takes no application handle, unlike `sdk_pebble_login`; a body starts directly with the request.
inline auto sdk_pebble_pay() {
  return declare<plain, void>("sdk_pebble_pay", sdk_pebble_set, c::required<SdkPebblePayRequest>("request"));
}
inline auto sdk_pebble_status() { return declare<plain, SdkPebbleStatus>("sdk_pebble_status", sdk_pebble_set); }

// Legacy client installation and catalog.
inline auto legacy_install_get() {
  return declare_blocking<LegacyInstallGetResult>("legacy_install_get", game_delivery_set,
                                                  "读取安装目录任务失败: ", c::app);
}
inline auto legacy_install_set() {
  return declare_blocking<LegacyInstallSetResult>("legacy_install_set", game_delivery_set,
                                                  "设置安装目录任务失败: ", c::app,
                                                  c::required<LegacyInstallSetRequest>("request"));
}
// `deepScan` may be left out by the caller; it is listed as `json:deepScan:bool:optional`.
inline auto legacy_install_scan() {
  return declare_blocking<LegacyInstallScanResult>("legacy_install_scan", game_delivery_set,
                                                   "扫描历史安装目录任务失败: ", c::app, c::optional<bool>("deepScan"));
}
// The window is supplied by the framework and not read from the caller's JSON, so it has no key of
// its own to give and is listed as `window:window:`.
inline auto legacy_pick_install_directory() {
  return declare_blocking<LegacyPickDirectoryResult>("legacy_pick_install_directory", game_delivery_set,
                                                     "目录选择任务失败: ", c::app, c::window);
}
inline auto legacy_clear_and_redownload() {
  return declare<plain, LegacyClearAndRedownloadResult>("legacy_clear_and_redownload", game_delivery_set, c::app,
                                                        c::required<LegacyClearAndRedownloadRequest>("request"));
}
// The state is given the key `deliveryState` explicitly. Without it the listing would show the
// default, `state:state:GameDeliveryState`, as it does for the delivery commands.
inline auto legacy_launcher_open_or_restore() {
  return declare<plain, LegacyRestoreStatus>("legacy_launcher_open_or_restore", game_delivery_set, c::app,
                                             c::state<GameDeliveryState>("deliveryState"));
}
inline auto catalog_games_list() {
  return declare<plain, CatalogPage>("catalog_games_list", game_delivery_set, c::app,
                                     c::required<ListGamesRequest>("request"));
}
inline auto catalog_games_detail() {
  return declare<plain, CatalogGameDetail>("catalog_games_detail", game_delivery_set, c::app,
                                           c::required<GetGameDetailRequest>("request"));
}
// `ReplacingBadText` affects only how the reply is written: bytes that are not UTF-8 are replaced
// instead of failing the whole list. The reply is still listed as `list<CatalogServer>`, and a
// body returns the bare vector.
inline auto catalog_servers_list() {
  return declare<plain, ReplacingBadText<std::vector<CatalogServer>>>("catalog_servers_list", game_delivery_set, c::app,
                                                                      c::required<ListServersRequest>("request"));
}
inline auto catalog_servers_select() {
  return declare<plain, CatalogServerSelection>("catalog_servers_select", game_delivery_set, c::app,
                                                c::required<SelectServerRequest>("request"));
}

// Game runtime and update.
inline auto runtime_launch_game() {
  return declare<async, LaunchGameResult>("runtime_launch_game", game_delivery_set, c::app,
                                          c::state<LegacyRuntimeState>(), c::required<LaunchGameRequest>("request"));
}
inline auto runtime_prepare_update() {
  return declare<plain, LaunchGameResult>("runtime_prepare_update", game_delivery_set, c::app,
                                          c::state<LegacyRuntimeState>(),
                                          c::required<PrepareGameUpdateRequest>("request"));
}
// No application handle here: the state comes first and the request second, so a body copied from
// the two commands above has one argument too many.
inline auto runtime_process_get() {
  return declare<plain, RuntimeProcessState>("runtime_process_get", game_delivery_set, c::state<LegacyRuntimeState>(),
                                             c::required<GetProcessStateRequest>("request"));
}
inline auto game_update_check() {
  return declare<async, GameUpdateCheckResult>("game_update_check", game_delivery_set, c::app,
                                               c::state<GameUpdateState>(), c::required<CheckUpdateRequest>("request"));
}
// The update state is the same type that `game_update_check` takes. That command is async and this
// one is plain, and both read their request under the key `request`.
inline auto game_update_cancel() {
  return declare<plain, void>("game_update_cancel", game_delivery_set, c::app, c::state<GameUpdateState>(),
                              c::required<CancelUpdateRequest>("request"));
}

// Game delivery.
inline auto delivery_task_create() {
  return declare<plain, DeliveryTask>("delivery_task_create", game_delivery_set, c::app, c::state<GameDeliveryState>(),
                                      c::required<DeliveryTaskCreateRequest>("request"));
}
// The filter is optional, so a call without `request` is accepted. The replacing reply matters
// because a task holds an install path: one folder name that is not UTF-8 would otherwise make the
// complete list fail.
inline auto delivery_task_list() {
  return declare<plain, ReplacingBadText<std::vector<DeliveryTask>>>(
      "delivery_task_list", game_delivery_set, c::state<GameDeliveryState>(), c::optional<ListTasksRequest>("request"));
}
// Shared by the four task actions, which take the same arguments and give the same reply. Their
// declarations therefore have one and the same type and differ only in the name, so the compiler
// cannot notice a pause body attached to the resume declaration. The callers pass string literals,
// so the viewed name does not expire.
inline auto delivery_task_action(std::string_view name) {
  return declare<plain, DeliveryTaskActionResult>(name, game_delivery_set, c::app, c::state<GameDeliveryState>(),
                                                  c::required<TaskByIdRequest>("request"));
}
inline auto delivery_task_pause() { return delivery_task_action("delivery_task_pause"); }
inline auto delivery_task_resume() { return delivery_task_action("delivery_task_resume"); }
inline auto delivery_task_retry() { return delivery_task_action("delivery_task_retry"); }
inline auto delivery_task_cancel() { return delivery_task_action("delivery_task_cancel"); }

// Shell telemetry.
template <class Request, class Reply>
auto telemetry_command(std::string_view name) {
  // `Request` is the template parameter here, not the type that `legacy_sdk_call` takes. Callers
  // give the request first and the reply second, whereas `declare` takes the reply and then reads
  // the request from the argument list. The request is required for every command built this way.
  return declare<plain, Reply>(name, telemetry_set, c::app, c::state<TelemetryState>(),
                               c::required<Request>("request"));
}
inline auto telemetry_init() { return telemetry_command<TelemetryInitRequest, TelemetryInitResult>("telemetry_init"); }
inline auto telemetry_login() {
  return telemetry_command<TelemetryLoginRequest, TelemetryLoginResult>("telemetry_login");
}
inline auto telemetry_track() {
  return telemetry_command<TelemetryTrackRequest, TelemetryTrackResult>("telemetry_track");
}
inline auto telemetry_set_super_properties() {
  return telemetry_command<TelemetrySetSuperPropertiesRequest, TelemetryPropertiesResult>(
      "telemetry_set_super_properties");
}
inline auto telemetry_set_account_properties() {
  return telemetry_command<TelemetrySetAccountPropertiesRequest, TelemetryPropertiesResult>(
      "telemetry_set_account_properties");
}
// Written out instead of using `telemetry_command`, because that helper makes the request required
// and a flush may be called without one.
inline auto telemetry_flush() {
  return declare<plain, TelemetryFlushResult>("telemetry_flush", telemetry_set, c::app, c::state<TelemetryState>(),
                                              c::optional<TelemetryFlushRequest>("request"));
}

// Shell host.
inline auto source_config_get() { return declare<plain, SourceConfig>("source_config_get", source_config_set, c::app); }
// The caller may offer a `candidate` or leave it out. The reply is a bare string, listed as
// `text`, and is written with invalid UTF-8 replaced, so a malformed value does not turn the reply
// into an error.
inline auto device_id_get() {
  return declare<plain, ReplacingBadText<std::string>>("device_id_get", device_id_set, c::app,
                                                       c::optional<std::string>("candidate"));
}
inline auto diagnostics_write_log() {
  return declare<plain, DiagnosticLogEntry>("diagnostics_write_log", file_logger_set, c::app,
                                            c::required<WriteDiagnosticLogRequest>("request"));
}
inline auto diagnostics_log_file_info() {
  return declare<plain, DiagnosticLogFileInfo>("diagnostics_log_file_info", file_logger_set, c::app);
}
// Has no arguments at all, not even the application handle, so a body for it takes nothing. The
// same goes for `platform_local_mark_legacy_scan_done`.
inline auto platform_local_legacy_scan_state() {
  return declare<plain, PlatformLocalScanState>("platform_local_legacy_scan_state", game_delivery_set);
}
inline auto platform_local_mark_legacy_scan_done() {
  return declare<plain, void>("platform_local_mark_legacy_scan_done", game_delivery_set);
}
// The state is the only argument, so what a body changes has to be reachable from
// `EmbedInteractiveState` or from something the body captures.
inline auto platform_mark_embed_interactive() {
  return declare<plain, void>("platform_mark_embed_interactive", game_delivery_set, c::state<EmbedInteractiveState>());
}
inline auto apply_main_window_profile() {
  return declare<plain, void>("apply_main_window_profile", apply_main_window_profile_set, c::app,
                              c::required<std::string>("profile"));
}
// With no handle declared, a body takes just the URL string, as the tests attach it.
inline auto shell_open_external_url() {
  return declare<plain, void>("shell_open_external_url", shell_open_external_url_set, c::required<std::string>("url"));
}
inline auto tray_quit_application() {
  return declare<plain, void>("tray_quit_application", tray_set, c::app, c::state<TrayRuntimeState>());
}

// The events the shell sends are declared in shell/command_set/events.h.
using namespace events;

}  // namespace commands

// Calls `f` with every command's declaration, in the command set's order.
template <class F>
void for_each_declaration(F&& f) {
  // The list is kept by hand and its order is the order of the names, grants and commands within
  // each permission set. `f` is called as an lvalue and never forwarded, because forwarding it
  // would allow the first call to move from it. It must accept every declaration type, so callers
  // pass a generic lambda.
  f(commands::legacy_sdk_call());
  f(commands::login_background_resolve());
  f(commands::sns_login_open_window());
  f(commands::assist_open_window());
  f(commands::sns_login_pipe());
  f(commands::sns_login_msg());
  f(commands::assist_register_pipe());
  f(commands::sdk_pebble_login());
  f(commands::sdk_pebble_pay());
  f(commands::sdk_pebble_status());
  f(commands::legacy_install_get());
  f(commands::legacy_install_set());
  f(commands::legacy_install_scan());
  f(commands::legacy_pick_install_directory());
  f(commands::legacy_clear_and_redownload());
  f(commands::legacy_launcher_open_or_restore());
  f(commands::catalog_games_list());
  f(commands::catalog_games_detail());
  f(commands::catalog_servers_list());
  f(commands::catalog_servers_select());
  f(commands::runtime_launch_game());
  f(commands::runtime_prepare_update());
  f(commands::runtime_process_get());
  f(commands::game_update_check());
  f(commands::game_update_cancel());
  f(commands::delivery_task_create());
  f(commands::delivery_task_list());
  // The four actions come from one builder but still need a line each, since each name is a
  // command of its own.
  f(commands::delivery_task_pause());
  f(commands::delivery_task_resume());
  f(commands::delivery_task_retry());
  f(commands::delivery_task_cancel());
  f(commands::telemetry_init());
  f(commands::telemetry_login());
  f(commands::telemetry_track());
  f(commands::telemetry_set_super_properties());
  f(commands::telemetry_set_account_properties());
  f(commands::telemetry_flush());
  f(commands::source_config_get());
  f(commands::device_id_get());
  f(commands::diagnostics_write_log());
  f(commands::diagnostics_log_file_info());
  f(commands::platform_local_legacy_scan_state());
  f(commands::platform_local_mark_legacy_scan_done());
  f(commands::platform_mark_embed_interactive());
  f(commands::apply_main_window_profile());
  f(commands::shell_open_external_url());
  // Adding or removing a line changes the expected totals in the tests: 47 commands, the 44
  // granted to embedded pages if that grant applies, and the map of reply types.
  f(commands::tray_quit_application());
}

// Every declared command, in the command set's order; the records and
// enumerations their arguments read and their replies write join `catalog`.
std::vector<CommandInfo> declared_commands(RecordCatalog& catalog);

// The shell's events, in the order the front end's listeners name them; the
// records of their payloads join `catalog`.
std::vector<EventInfo> declared_events(RecordCatalog& catalog);

// The names of the declared commands, in the command set's order.
const std::vector<std::string>& declared_command_names();

// The declared commands granted to `pages`, in the command set's order.
std::vector<std::string> commands_granted_to(Pages pages);

// The permission sets of the declarations: each set's commands in the
// command set's order, the sets by name.
std::vector<framework::Permission> declared_permissions();

}  // namespace vornw::shell
