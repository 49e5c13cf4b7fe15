/*
 * Builds the dispatcher that answers the pages' commands by name. shell_commands() starts with an
 * empty dispatcher and hands it to one add function after another, so the finished table is simply
 * what those calls left in it. The main window's own commands are attached here: two have plain
 * bodies, while the external link command is wrapped so that its body can also see the caller's
 * last input.
 */
#include "shell/main/commands.h"

#include <chrono>
#include <memory>
#include <string>

#include "shell/assist_browser/commands.h"
#include "shell/background_cache/commands.h"
#include "shell/catalog/commands.h"
#include "shell/command_set/command_set.h"
#include "shell/file_logger/commands.h"
#include "shell/game_delivery/commands.h"
#include "shell/legacy_paths/commands.h"
#include "shell/game_update/commands.h"
#include "shell/game_runtime/commands.h"
#include "shell/legacy_install/commands.h"
#include "shell/legacy_sdk/commands.h"
#include "shell/legacy_launcher/commands.h"
#include "shell/game_launch/commands.h"
#include "shell/main/main_window.h"
#include "shell/main/navigation.h"
#include "shell/main/shell_app.h"
#include "shell/main/window_profile.h"
#include "shell/platform_local/commands.h"
#include "shell/sns_login/commands.h"
#include "shell/sdk_pebble/commands.h"
#include "shell/source_config/commands.h"
#include "shell/telemetry/commands.h"
#include "shell/tray/commands.h"

namespace vornw::shell {
namespace {

// With no main window the null pointer goes on to apply_main_window_profile, which words the error
// itself. The adapter lives on this stack frame, so it is valid only during the call.
Status apply_profile_command(const framework::App& app, const std::string& profile) {
  auto window = app.get_window(kMainWindowLabel);
  if (!window) return apply_main_window_profile(nullptr, profile);
  FrameworkProfileWindow adapter(*window);
  return apply_main_window_profile(&adapter, profile);
}

// shell_open_external_url goes by the main window's link road with the
// calling window's last input: the declared body runs inside this arm, on the
// main thread, and reads the input the arm was given.
void add_open_external_url(framework::Dispatcher& d) {
  // One input slot is shared by the inner body and the outer arm. It holds one call's input at a
  // time, which works because the calls run one after another on the main thread.
  auto input = std::make_shared<framework::UserInput>();
  auto body = std::make_shared<framework::Dispatcher>();
  attach(*body, commands::shell_open_external_url(), [input](const std::string& url) {
    return link_road().open(url, *input, std::chrono::steady_clock::now());
  });
  // The inner dispatcher holds just this one command, so front() is its spec. Reusing its name,
  // mode and arguments keeps the outer entry equal to the declaration.
  const auto spec = body->specs().front();
  d.add(spec.name, framework::Command{spec.mode,
                                      [body, input](framework::Invocation&& inv) {
                                        *input = inv.caller.input;
                                        (void)body->invoke(std::move(inv));
                                        *input = {};
                                      },
                                      spec.arguments});
}

}  // namespace

void add_main_commands(framework::Dispatcher& d) {
  attach(d, commands::apply_main_window_profile(), apply_profile_command);
  add_open_external_url(d);
  attach(d, commands::platform_mark_embed_interactive(),
         [](const std::shared_ptr<EmbedInteractiveState>& state) { state->interactive.store(true); });
}

// A module left out here leaves its declared commands without a body, which the test
// EveryDeclaredCommandHasItsBody reports by name.
framework::Dispatcher shell_commands() {
  framework::Dispatcher d;
  add_main_commands(d);
  add_tray_commands(d);
  add_source_config_commands(d);
  add_legacy_paths_commands(d);
  add_file_logger_commands(d);
  add_platform_local_commands(d);
  add_telemetry_commands(d);
  add_catalog_commands(d);
  add_legacy_install_commands(d);
  add_game_runtime_commands(d);
  add_legacy_launcher_commands(d);
  add_game_launch_commands(d);
  add_game_update_commands(d);
  add_legacy_sdk_commands(d);
  add_background_cache_commands(d);
  add_sns_login_commands(d);
  add_assist_browser_commands(d);
  add_game_delivery_commands(d);
  add_sdk_pebble_commands(d);
  return d;
}

}  // namespace vornw::shell
