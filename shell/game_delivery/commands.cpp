#include "shell/game_delivery/commands.h"

#include <memory>
#include <optional>

#include "shell/command_set/command_set.h"
#include "shell/game_delivery/delivery_commands.h"

namespace vornw::shell {

void add_game_delivery_commands(framework::Dispatcher& d) {
  using State = std::shared_ptr<GameDeliveryState>;
  using framework::App;
  attach(d, commands::delivery_task_create(),
         [](const App& app, const State& state, const DeliveryTaskCreateRequest& request) {
           return delivery_task_create(app, state, request);
         });
  attach(d, commands::delivery_task_list(),
         [](const State& state, const std::optional<ListTasksRequest>& request) {
           return delivery_task_list(*state, request);
         });
  attach(d, commands::delivery_task_pause(), [](const App& app, const State& state, const TaskByIdRequest& request) {
    return stop_task(app, *state, request.task_id, DeliveryTaskStatus::Paused);
  });
  attach(d, commands::delivery_task_cancel(), [](const App& app, const State& state, const TaskByIdRequest& request) {
    return stop_task(app, *state, request.task_id, DeliveryTaskStatus::Cancelled);
  });
  attach(d, commands::delivery_task_resume(), [](const App& app, const State& state, const TaskByIdRequest& request) {
    return restart_task(app, state, request.task_id, false);
  });
  attach(d, commands::delivery_task_retry(), [](const App& app, const State& state, const TaskByIdRequest& request) {
    return restart_task(app, state, request.task_id, true);
  });
}

}  // namespace vornw::shell
