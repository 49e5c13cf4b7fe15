/*
 * Binds each legacy install command to a handler that gathers the settings it needs from the App
 * when the command runs, then passes them with the request to a free function that does the work.
 */
#include "shell/legacy_install/commands.h"

#include <optional>

#include "framework/settings.h"
#include "shell/command_set/command_set.h"
#include "shell/legacy_install/app_settings.h"
#include "shell/legacy_install/clear_and_redownload.h"
#include "shell/legacy_install/install_commands.h"
#include "shell/legacy_install/install_picker.h"
#include "shell/signature_probe/app_settings.h"

namespace vornw::shell {

using framework::App;

namespace {

// Returns the settings by value; settings_of must yield something that can be dereferenced, as
// nothing here checks it.
LegacyPathSettings legacy_path_settings(const App& app) { return *framework::settings_of<LegacyPathSettings>(app); }

}  // namespace

void add_legacy_install_commands(framework::Dispatcher& d) {
  attach(d, commands::legacy_install_get(),
         [](const App& app) {
           return legacy_install_get(signature_probe_settings(app), legacy_install_settings(app), legacy_path_settings(app));
         });
  attach(d, commands::legacy_install_set(), [](const App& app, const LegacyInstallSetRequest& r) {
    return legacy_install_set(signature_probe_settings(app), install_folder_downloads_of(app), r);
  });
  attach(d, commands::legacy_install_scan(), [](const App& app, const std::optional<bool>& deep) {
    // An omitted flag counts as false, so only an explicit true asks for a deep scan.
    return legacy_install_scan(signature_probe_settings(app), legacy_install_settings(app), deep.value_or(false));
  });
  attach(d, commands::legacy_clear_and_redownload(), [](const App& app, const LegacyClearAndRedownloadRequest& r) {
    return legacy_clear_and_redownload(legacy_install_settings(app), legacy_path_settings(app), r);
  });
  attach(d, commands::legacy_pick_install_directory(), [](const framework::Window& window) {
    // The handle is read only when the picker calls this lambda, which holds the window by
    // reference and so must not run after the window is gone.
    return legacy_pick_install_directory([&window] { return window.native_handle(); });
  });
}

}  // namespace vornw::shell
