#include "shell/legacy_install/commands.h"

#include <optional>

#include "shell/command_set/command_set.h"
#include "shell/legacy_install/clear_and_redownload.h"
#include "shell/legacy_install/install_commands.h"
#include "shell/legacy_install/install_picker.h"

namespace vornw::shell {

using framework::App;

void add_legacy_install_commands(framework::Dispatcher& d) {
  attach(d, commands::legacy_install_get(), [](const App& app) { return legacy_install_get(app); });
  attach(d, commands::legacy_install_set(),
         [](const App& app, const LegacyInstallSetRequest& r) { return legacy_install_set(app, r); });
  attach(d, commands::legacy_install_scan(),
         [](const App& app, const std::optional<bool>& deep) { return legacy_install_scan(app, deep.value_or(false)); });
  attach(d, commands::legacy_clear_and_redownload(),
         [](const App& app, const LegacyClearAndRedownloadRequest& r) { return legacy_clear_and_redownload(app, r); });
  attach(d, commands::legacy_pick_install_directory(),
         [](const framework::Window& window) { return legacy_pick_install_directory(window); });
}

}  // namespace vornw::shell
