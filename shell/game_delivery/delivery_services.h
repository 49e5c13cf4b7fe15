#pragma once
// What the delivery engine takes from the shell around it, handed in by the
// module's commands (commands.h): where its events go, its own settings and
// those of the folders, the install scan and the signature check it reads,
// and the forced game update that follows an install. The engine itself
// knows no window and no application.
#include <filesystem>
#include <functional>
#include <memory>

#include "base/result.h"
#include "shell/command_set/events.h"
#include "shell/game_delivery/delivery_settings.h"
#include "shell/legacy_install/legacy_install_settings.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/signature_probe/signature_check.h"

namespace vornw::shell {

// The game's own forced update of a freshly installed folder, on the calling
// thread; success or the update's text.
using PostInstallUpdate = std::function<Status(const std::filesystem::path& install_dir)>;

// Shared by the commands and the worker threads they start; the settings are
// read where a step needs them, so a test may change them between steps.
struct DeliveryServices {
  std::shared_ptr<EventSink> events;
  std::shared_ptr<const DeliverySettings> settings;
  std::shared_ptr<const LegacyPathSettings> paths;
  std::shared_ptr<const LegacyInstallSettings> install;
  std::shared_ptr<const SignatureProbeSettings> probe;
  PostInstallUpdate forced_update;
};

}  // namespace vornw::shell
