#pragma once
// The game delivery commands: delivery_task_create, delivery_task_list,
// delivery_task_pause, delivery_task_cancel, delivery_task_resume and
// delivery_task_retry.
#include "framework/dispatch.h"

namespace vornw::shell {

void add_game_delivery_commands(framework::Dispatcher& d);

}  // namespace vornw::shell
