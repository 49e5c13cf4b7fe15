#pragma once
// The login child windows' commands: sns_login_open_window, sns_login_pipe,
// sns_login_msg.
#include "framework/dispatch.h"

namespace vornw::shell {

void add_sns_login_commands(framework::Dispatcher& d);

}  // namespace vornw::shell
