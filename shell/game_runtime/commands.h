#pragma once
// The legacy game's commands: the catalog, the install folder commands, clear
// and redownload, and the game runtime's runtime_process_get and
// runtime_prepare_update.
#include "framework/dispatch.h"
#include "shell/game_runtime/background_update.h"

namespace vornw::shell {

// Adds the commands; runtime_prepare_update finds the install folder with `resolver`.
void add_legacy_game_commands(framework::Dispatcher& d, InstallDirResolver resolver);
// The same with the install-folder resolution of the legacy client.
void add_legacy_game_commands(framework::Dispatcher& d);

// The install-folder resolution of the legacy client, with its not-found text.
InstallDirResolver legacy_install_dir_resolver();

// The resolver that finds no folder and names no candidate (for tests).
InstallDirResolver unresolved_install_dir();

}  // namespace vornw::shell
