#pragma once
// Adds tray_quit_application to the dispatcher.
#include "framework/dispatch.h"

namespace vornw::shell {

void add_tray_commands(framework::Dispatcher& d);

}  // namespace vornw::shell
