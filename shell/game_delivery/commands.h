#pragma once
// The module's commands (delivery_task_create, _list, _pause, _cancel,
// _resume, _retry) and the glue that hands the delivery engine what it takes
// from the application.
#include <memory>

#include "framework/dispatch.h"
#include "shell/game_delivery/delivery_services.h"

namespace vornw::framework {
class App;
}

namespace vornw::shell {

void add_game_delivery_commands(framework::Dispatcher& d);

// The services registered with the application; when none are, its event
// sink, the settings registered with it (each made from the environment when
// none is registered) and the runtime's forced update of a freshly installed
// folder.
DeliveryServices delivery_services(const framework::App& app);

// The delivery settings registered with the application (made from the
// environment when it registered none).
DeliverySettings delivery_settings(const framework::App& app);

// recover_unfinished_downloads_at_startup with the application's services
// and delivery state; nothing without a registered state.
void recover_unfinished_downloads_at_startup(const framework::App& app);

}  // namespace vornw::shell
