#pragma once
// The game launch's command: runtime_launch_game.
#include "framework/dispatch.h"
#include "shell/game_runtime/background_update.h"

namespace vornw::shell {

// Attaches runtime_launch_game; it finds the install folder with `resolver`.
void add_game_launch_commands(framework::Dispatcher& d, InstallDirResolver resolver);
// The same with the legacy client's install-folder resolution.
void add_game_launch_commands(framework::Dispatcher& d);

}  // namespace vornw::shell
