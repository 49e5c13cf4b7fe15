#pragma once
// The account child windows' commands: assist_open_window, assist_register_pipe.
#include "framework/dispatch.h"

namespace vornw::shell {

void add_assist_browser_commands(framework::Dispatcher& d);

}  // namespace vornw::shell
