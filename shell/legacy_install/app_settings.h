#pragma once
// The install folder module's settings and the delivery engine's download
// tasks as the application holds them, for command glue that has the
// application in hand; the module's logic takes them as parameters.
#include <cstddef>
#include <string_view>

#include "framework/app.h"
#include "framework/settings.h"
#include "shell/legacy_install/active_delivery_tasks.h"
#include "shell/legacy_install/legacy_install_settings.h"

namespace vornw::shell {

// The settings registered with the application (made from the environment
// when it registered none).
inline LegacyInstallSettings legacy_install_settings(const framework::App& app) {
  return *framework::settings_of<LegacyInstallSettings>(app);
}

// Cancels the game's unfinished download tasks through the application's
// ActiveDeliveryTasks and gives their number (0 without one). Errors: those
// of the registered object.
inline Result<std::size_t> cancel_install_folder_downloads(const framework::App& app, std::string_view game_id,
                                                           std::string_view reason) {
  auto tasks = app.state<ActiveDeliveryTasks>();
  if (!tasks) return std::size_t{0};
  return tasks->cancel(app, game_id, reason);
}

// The same, as the install folder's logic takes it.
inline CancelInstallFolderDownloads install_folder_downloads_of(const framework::App& app) {
  return [app](std::string_view game_id, std::string_view reason) {
    return cancel_install_folder_downloads(app, game_id, reason);
  };
}

}  // namespace vornw::shell
