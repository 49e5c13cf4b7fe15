#pragma once
// The game runtime's commands: runtime_process_get, runtime_prepare_update.
#include "framework/dispatch.h"
#include "shell/legacy_game/background_update.h"

namespace vornw::shell {

// Adds the commands; runtime_prepare_update finds the install folder with `resolver`.
void add_legacy_game_commands(framework::Dispatcher& d, InstallDirResolver resolver);
void add_legacy_game_commands(framework::Dispatcher& d);

// The resolver in force until the install-folder resolution is wired in: no
// folder is ever found, and the not-found text names no candidate.
InstallDirResolver unresolved_install_dir();

}  // namespace vornw::shell
