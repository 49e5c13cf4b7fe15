#pragma once
// The shell's command table: each command's name, how it runs, the arguments
// it takes in order and its body.
#include "framework/dispatch.h"

namespace vornw::shell {

// The dispatcher with the shell's commands.
framework::Dispatcher shell_commands();

}  // namespace vornw::shell
