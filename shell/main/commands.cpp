#include "shell/main/commands.h"

#include <string>

#include "shell/command_set/command_set.h"
#include "shell/file_logger/commands.h"
#include "shell/legacy_paths/commands.h"
#include "shell/game_update/commands.h"
#include "shell/legacy_game/commands.h"
#include "shell/legacy_game/launch_command.h"
#include "shell/main/main_window.h"
#include "shell/main/navigation.h"
#include "shell/main/shell_app.h"
#include "shell/main/window_profile.h"
#include "shell/platform_local/commands.h"
#include "shell/source_config/commands.h"
#include "shell/telemetry/commands.h"
#include "shell/tray/commands.h"

namespace vornw::shell {
namespace {

Status apply_profile_command(const framework::App& app, const std::string& profile) {
  auto window = app.get_window(kMainWindowLabel);
  if (!window) return apply_main_window_profile(nullptr, profile);
  FrameworkProfileWindow adapter(*window);
  return apply_main_window_profile(&adapter, profile);
}

}  // namespace

void add_main_commands(framework::Dispatcher& d) {
  attach(d, commands::apply_main_window_profile(), apply_profile_command);
  attach(d, commands::shell_open_external_url(), [](const std::string& url) { return open_external_url(url); });
  attach(d, commands::platform_mark_embed_interactive(), [] { embed_interactive_flag().exchange(true); });
}

framework::Dispatcher shell_commands() {
  framework::Dispatcher d;
  add_main_commands(d);
  add_tray_commands(d);
  add_source_config_commands(d);
  add_legacy_paths_commands(d);
  add_file_logger_commands(d);
  add_platform_local_commands(d);
  add_telemetry_commands(d);
  add_legacy_game_commands(d);
  add_launch_commands(d);
  add_game_update_commands(d);
  return d;
}

}  // namespace vornw::shell
