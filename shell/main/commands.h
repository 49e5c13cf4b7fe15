#pragma once
// The shell's dispatcher, assembled from the modules' commands: each module
// adds its own with add_<module>_commands(framework::Dispatcher&), declared in
// its commands.h, giving the declarations of shell/command_set their bodies.
#include "framework/dispatch.h"

namespace vornw::shell {

// Adds the main window's commands: apply_main_window_profile,
// shell_open_external_url and platform_mark_embed_interactive.
void add_main_commands(framework::Dispatcher& d);

// The dispatcher with every module's commands.
framework::Dispatcher shell_commands();

}  // namespace vornw::shell
