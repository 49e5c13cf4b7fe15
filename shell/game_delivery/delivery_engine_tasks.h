#pragma once
// The delivery engine's side of the install folder: the ActiveDeliveryTasks
// the shell registers with the application builder, so that the install
// folder's commands can stop the game's downloads without depending on the
// engine.
#include <memory>

#include "shell/legacy_install/active_delivery_tasks.h"

namespace vornw::shell {

// Cancels through the application's GameDeliveryState with
// cancel_active_delivery_tasks (none registered: 0).
std::shared_ptr<ActiveDeliveryTasks> delivery_engine_tasks();

}  // namespace vornw::shell
