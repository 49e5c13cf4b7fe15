#pragma once
// The install folder the game runtime works in, as the legacy client's
// install folder resolution finds it.
#include "shell/game_runtime/background_update.h"

namespace vornw::shell {

// The install-folder resolution of the legacy client, with its not-found text.
InstallDirResolver legacy_install_dir_resolver();

// The resolver that finds no folder and names no candidate (for tests).
InstallDirResolver unresolved_install_dir();

}  // namespace vornw::shell
