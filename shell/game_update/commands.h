#pragma once
// The game update's commands: game_update_check, game_update_cancel.
#include "framework/dispatch.h"

namespace vornw::shell {

void add_game_update_commands(framework::Dispatcher& d);

}  // namespace vornw::shell
