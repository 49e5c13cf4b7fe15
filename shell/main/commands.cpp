#include "shell/main/commands.h"

#include <string>

#include "shell/file_logger/file_logger.h"
#include "shell/legacy_game/commands.h"
#include "shell/legacy_paths/device_id.h"
#include "shell/main/command_bridge.h"
#include "shell/main/main_window.h"
#include "shell/main/navigation.h"
#include "shell/main/shell_app.h"
#include "shell/main/window_profile.h"
#include "shell/platform_local/platform_local.h"
#include "shell/records/argument_records.h"
#include "shell/records/reply_records.h"
#include "shell/source_config/source_config.h"
#include "shell/tray/tray_icon.h"

namespace vornw {

VORNW_RECORD(shell::SourceConfig, field("exists", &R::exists), field("path", &R::path),
             field("inner_source", &R::inner_source), field("ct", &R::ct), field("co", &R::co),
             field("source_type", &R::source_type), field("app_key", &R::app_key),
             field("union_id", &R::union_id), field("login_type", &R::login_type),
             field("param_format", &R::param_format), field("custom_url", &R::custom_url),
             field("custom_main_url", &R::custom_main_url), field("source_name", &R::source_name),
             field("netbar", &R::netbar));

VORNW_RECORD(shell::PlatformLocalScanState, field("should_run_initial_scan", &R::should_run_initial_scan));

}  // namespace vornw

namespace vornw::shell {
namespace {

using framework::App;
namespace command = framework::command;

vornw::DiagnosticLogLevel to_record(DiagnosticLogLevel level) {
  switch (level) {
    case DiagnosticLogLevel::info: return vornw::DiagnosticLogLevel::Info;
    case DiagnosticLogLevel::warning: return vornw::DiagnosticLogLevel::Warning;
    case DiagnosticLogLevel::error: return vornw::DiagnosticLogLevel::Error;
  }
  return vornw::DiagnosticLogLevel::Info;
}

DiagnosticLogLevel from_record(vornw::DiagnosticLogLevel level) {
  switch (level) {
    case vornw::DiagnosticLogLevel::Info: return DiagnosticLogLevel::info;
    case vornw::DiagnosticLogLevel::Warning: return DiagnosticLogLevel::warning;
    case vornw::DiagnosticLogLevel::Error: return DiagnosticLogLevel::error;
  }
  return DiagnosticLogLevel::info;
}

Result<vornw::DiagnosticLogEntry> write_log_command(const App&, const vornw::WriteDiagnosticLogRequest& request) {
  WriteDiagnosticLogRequest own;
  if (request.level) own.level = from_record(*request.level);
  own.category = request.category;
  own.message = request.message;
  own.details = request.details;
  auto entry = diagnostics_write_log(own);
  if (!entry) return fail(entry.error());
  return vornw::DiagnosticLogEntry{entry->log_id,  to_record(entry->level), entry->category,
                                   entry->message, entry->created_at,      entry->details};
}

Result<vornw::DiagnosticLogFileInfo> log_file_info_command(const App&) {
  auto info = diagnostics_log_file_info();
  if (!info) return fail(info.error());
  return vornw::DiagnosticLogFileInfo{info->directory_path, info->current_file_path};
}

Result<framework::JsonText> device_id_command(const App&, const std::optional<std::string>& candidate) {
  auto id = device_id_get(candidate ? std::optional<std::string_view>(*candidate) : std::nullopt);
  if (!id) return fail(id.error());
  return framework::JsonText{framework::json_string(*id)};
}

Status apply_profile_command(const App& app, const std::string& profile) {
  auto window = app.get_window(kMainWindowLabel);
  if (!window) return apply_main_window_profile(nullptr, profile);
  FrameworkProfileWindow adapter(*window);
  return apply_main_window_profile(&adapter, profile);
}

}  // namespace

framework::Dispatcher shell_commands() {
  framework::Dispatcher d;
  d.add("apply_main_window_profile",
        command::plain(apply_profile_command, command::app, command::required<std::string>("profile")));
  d.add("tray_quit_application",
        command::plain(
            [](const App& app, const std::shared_ptr<TrayRuntimeState>& state) {
              AppTrayHost host(app);
              quit_application(host, *state, kQuitFrontendConfirmed);
            },
            command::app, command::state<TrayRuntimeState>()));
  d.add("shell_open_external_url",
        command::plain([](const std::string& url) { return open_external_url(url); },
                       command::required<std::string>("url")));
  d.add("platform_mark_embed_interactive",
        command::plain([] { embed_interactive_flag().exchange(true); }));
  d.add("source_config_get", command::plain([](const App&) { return read_source_config(); }, command::app));
  d.add("device_id_get",
        command::plain(device_id_command, command::app, command::optional<std::string>("candidate")));
  d.add("diagnostics_write_log",
        command::plain(write_log_command, command::app,
                       command::required<vornw::WriteDiagnosticLogRequest>("request")));
  d.add("diagnostics_log_file_info", command::plain(log_file_info_command, command::app));
  d.add("platform_local_legacy_scan_state", command::plain([] { return platform_local_legacy_scan_state(); }));
  d.add("platform_local_mark_legacy_scan_done",
        command::plain([] { return platform_local_mark_legacy_scan_done(); }));
  add_legacy_game_commands(d);
  return d;
}

}  // namespace vornw::shell
