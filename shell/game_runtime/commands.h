#pragma once
// The game runtime's commands: runtime_process_get and runtime_prepare_update.
#include "framework/dispatch.h"
#include "shell/game_runtime/background_update.h"

namespace vornw::shell {

// Adds the commands; runtime_prepare_update finds the install folder with `resolver`.
void add_game_runtime_commands(framework::Dispatcher& d, InstallDirResolver resolver);
// The same with the install-folder resolution of the legacy client.
void add_game_runtime_commands(framework::Dispatcher& d);

}  // namespace vornw::shell
