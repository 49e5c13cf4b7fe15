#include "shell/main/desktop_shell.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/utf.h"
#include "platform/admin.h"
#include "platform/secret_settings.h"
#include "platform/thread.h"
#include "shell/background_cache/login_background.h"
#include "shell/bootstrap/blueprint.h"
#include "shell/file_logger/file_logger.h"
#include "shell/catalog/server_list.h"
#include "shell/game_delivery/delivery_commands.h"
#include "shell/game_delivery/delivery_engine_tasks.h"
#include "shell/game_delivery/commands.h"
#include "shell/game_delivery/delivery_settings.h"
#include "shell/game_delivery/game_delivery_state.h"
#include "shell/game_update/game_update_check.h"
#include "shell/game_update/game_update_state.h"
#include "shell/game_runtime/runtime_settings.h"
#include "shell/game_runtime/runtime_state.h"
#include "shell/game_launch/experience_access.h"
#include "shell/legacy_install/clear_and_redownload.h"
#include "shell/legacy_install/legacy_install_settings.h"
#include "shell/legacy_launcher/legacy_launcher_settings.h"
#include "shell/legacy_launcher/legacy_restore.h"
#include "shell/legacy_launcher/startup_handoff.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/legacy_paths/program_dirs.h"
#include "shell/legacy_paths/state_temporaries.h"
#include "shell/legacy_sdk/sdk_settings.h"
#include "shell/linknode/linknode.h"
#include "shell/main/app_config.h"
#include "shell/main/commands.h"
#include "shell/main/main_window.h"
#include "shell/main/product_icon.h"
#include "shell/main/shell_app.h"
#include "shell/main/startup_error.h"
#include "shell/sdk_pebble/commands.h"
#include "shell/sdk_pebble/sdk_pebble_state.h"
#include "shell/signature_probe/signature_check.h"
#include "shell/single_instance/single_instance.h"
#include "shell/source_config/source_config.h"
#include "shell/telemetry/telemetry_config.h"
#include "shell/telemetry/telemetry_state.h"
#include "shell/tray/tray.h"
#include "shell/tray/tray_icon.h"
#include "shell/webview_runtime/runtime_source.h"
#include "shell/webview_runtime/webview_runtime.h"

namespace vornw::shell {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr int kDefaultIconSize = 64;

// A diagnostic console line, only while the debug switch is on.
void console_line(std::string_view text) {
  if (!read_debug_switch()) return;
  std::cerr << text << '\n';
  std::cerr.flush();
}

struct ContextJob {
  const framework::AssetTable* assets = nullptr;
  Result<framework::AppConfig> context = fail("not built");
};

void build_generated_context(ContextJob& job) {
  try {
    job.context = app_config(AppHosts{}, job.assets);
  } catch (const std::exception& e) {
    job.context = fail(e.what());
  } catch (...) {
    job.context = fail("unknown failure");
  }
}

// Builds the application context on a thread with an 8 MiB stack and waits
// for it; any failure ends the process with 101.
framework::AppConfig build_context_on_large_stack(const framework::AssetTable& assets) {
  ContextJob job;
  job.assets = &assets;
  if (!platform::run_on_thread_with_stack(kContextStack, [&] { build_generated_context(job); })) {
    std::cerr << "unable to create thread with 8MiB stack\n";
    std::_Exit(101);
  }
  if (!job.context) {
    std::cerr << "the generated application context failed during creation: " << job.context.error() << '\n';
    std::_Exit(101);
  }
  return std::move(*job.context);
}

// The secret settings (keys, tokens) leave the process's environment once the
// modules' settings hold them: the engine's processes, which run the remote
// pages, start later and inherit that environment.
void forget_secret_settings() {
  for (std::string_view name : platform::kSecretSettings) ::unsetenv(std::string(name).c_str());
}

void prepare_webview_data_dir() {
  auto dir = webview_data_dir();
  if (!dir) return;
  std::error_code ignored;
  std::filesystem::create_directories(*dir, ignored);
  ::setenv("WEBVIEW2_USER_DATA_FOLDER", dir->c_str(), 1);
}

int run_desktop_shell(int argc, const framework::AssetTable& assets) {
  // A legacy client restore that was killed while its installer ran left the
  // channel files in its backup: they go back before anything reads them.
  if (auto folder = program_dir()) {
    if (auto put_back = put_back_left_channel_files(*folder); !put_back)
      console_line("legacy launcher restore backup not put back: " + put_back.error());
  }

  // Hand-off to the launcher.
  auto handed_off = legacy_launcher_startup_handoff(argc);
  if (!handed_off) {
    console_line("legacy launcher startup handoff failed: " + handed_off.error());
    framework::install_message_boxes();
    show_startup_error(handed_off.error());
    return 0;
  }
  if (*handed_off) return 0;

  // Administrator rights (ends the process with 1 otherwise, after its box).
  if (!platform::is_elevated()) framework::install_message_boxes();
  check_administrator();

  // Single instance.
  auto outcome = acquire_single_instance();
  if (std::holds_alternative<OtherInstanceRuns>(outcome)) return 0;
  if (auto* failed = std::get_if<SingleInstanceFailed>(&outcome)) {
    console_line("single instance guard failed: " + failed->text);
    return 0;
  }
  std::shared_ptr<SingleInstanceGuard> guard =
      std::move(std::get<std::unique_ptr<SingleInstanceGuard>>(outcome));

  // Temporaries of writers killed mid-write (this instance holds the lock now).
  if (const std::size_t removed = remove_stale_state_temporaries(); removed > 0)
    console_line(fmt::format("removed {} temporary files of interrupted writes", removed));

  // Game folders that a killed clear-and-redownload had set aside: removed
  // beside the start-up (they never count as an installation meanwhile).
  try {
    std::thread([] { remove_left_redownload_trash(); }).detach();
  } catch (const std::system_error& e) {
    console_line(std::string("left redownload folders not removed: ") + e.what());
  }

  // The web-view runtime; on failure the box, then the single-instance handles go.
  if (auto runtime = ensure_webview2_runtime(WebviewRuntimeSettings::from_environment()); !runtime) {
    console_line("WebView2 runtime compatibility check failed: " + runtime.error());
    framework::install_message_boxes();
    if (runtime_is_web_engine()) {
      show_web_engine_error(runtime.error());
    } else {
      show_startup_error(runtime.error());
    }
    guard->close();
    return 0;
  }

  // The web view's data folder.
  prepare_webview_data_dir();

  // The builder, the state objects in their order, the modules' settings
  // (read from the environment here, once), the handlers.
  framework::Builder builder;
  builder.manage(game_delivery_state_new());
  // The install folder's commands stop the game's downloads through the delivery engine.
  builder.manage(delivery_engine_tasks());
  builder.manage(std::make_shared<LegacyRuntimeState>());
  builder.manage(std::make_shared<GameUpdateState>());
  builder.manage(telemetry_state_new());
  builder.manage(std::make_shared<TrayRuntimeState>());
  builder.manage(std::make_shared<EmbedInteractiveState>());
  builder.manage(guard);
  manage_module_settings(builder);
  forget_secret_settings();
  builder.invoke_handler(shell_commands().handler());
  builder.on_window_event(on_window_event);
  builder.setup(setup_app);

  // The application context.
  builder.config(build_context_on_large_stack(assets));
  if (auto icon = product_icon(kDefaultIconSize)) builder.default_window_icon(std::move(*icon));

  // Build and run; returns only when building fails.
  auto ran = builder.run();
  std::cerr << "failed to run desktop shell: " << (ran ? std::string("the event loop ended") : ran.error()) << '\n';
  std::_Exit(101);
}

}  // namespace

void manage_module_settings(framework::Builder& builder) {
  builder.manage(DeliverySettings::from_environment());
  builder.manage(GameUpdateSettings::from_environment());
  builder.manage(AccountSdkSettings::from_environment());
  builder.manage(LegacyLauncherSettings::from_environment());
  builder.manage(LoginBackgroundSettings::from_environment());
  builder.manage(ExperienceAccessSettings::from_environment());
  builder.manage(RuntimeTimings::from_environment());
  builder.manage(SignatureProbeSettings::from_environment());
  builder.manage(CatalogSettings::from_environment());
  builder.manage(LegacyInstallSettings::from_environment());
  builder.manage(TelemetrySettings::from_environment());
  builder.manage(SdkPebbleSettings::from_environment());
  builder.manage(LegacyPathSettings::from_environment());
}

Status setup_app(const framework::App& app) {
  sdk_pebble_bind_app(app);
  if (auto source = read_source_config(); source && trim_unicode(source->source_type) == "Pebble") {
    sdk_pebble_bind_app(app);
    if (auto prepared = sdk_pebble_prepare(source->app_key); !prepared)
      console_line("Pebble SDK startup preparation failed: " + prepared.error());
  }

  if (auto window = setup_main_window(app); !window) return window;
  if (auto tray = setup_tray(app); !tray) return tray;

  if (auto guard = app.state<SingleInstanceGuard>())
    spawn_single_instance_waker(*guard, std::make_shared<AppMainWindowWaker>(app));

  log_desktop_shell_blueprint(read_debug_switch(), std::cout);
  write_log(DiagnosticLogLevel::Info, "platform.bootstrap", "桌面客户端启动，文件日志已初始化。");

  recover_unfinished_downloads_at_startup(app);
  return {};
}

void on_window_event(const framework::Window& window, framework::WindowEvent& event) {
  if (window.label() == kMainWindowLabel && event.kind() == framework::WindowEventKind::close_requested)
    event.prevent_close();
}

int desktop_shell_main(int argc, char** /*argv*/, const framework::AssetTable& assets) {
  try {
    return run_desktop_shell(argc, assets);
  } catch (const std::exception& e) {
    std::cerr << "desktop shell failed: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "desktop shell failed\n";
  }
  std::_Exit(101);
}

}  // namespace vornw::shell
