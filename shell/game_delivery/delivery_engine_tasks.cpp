/*
 * Adapts the application's delivery state to the ActiveDeliveryTasks interface; the adapter holds
 * nothing itself and looks the state up in the app passed to each call.
 */
#include "shell/game_delivery/delivery_engine_tasks.h"

#include "framework/app.h"
#include "shell/game_delivery/commands.h"
#include "shell/game_delivery/delivery_commands.h"
#include "shell/game_delivery/game_delivery_state.h"

namespace vornw::shell {

namespace {

class DeliveryEngineTasks final : public ActiveDeliveryTasks {
 public:
  Result<std::size_t> cancel(const framework::App& app, std::string_view game_id, std::string_view reason) override {
    auto state = app.state<GameDeliveryState>();
    // No registered state counts as success with 0 cancelled, so callers need no error path.
    if (!state) return std::size_t{0};
    return cancel_active_delivery_tasks(delivery_services(app), *state, game_id, reason);
  }
};

}  // namespace

std::shared_ptr<ActiveDeliveryTasks> delivery_engine_tasks() { return std::make_shared<DeliveryEngineTasks>(); }

}  // namespace vornw::shell
