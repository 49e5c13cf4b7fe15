/*
 * Binds the delivery commands to the delivery engine and gathers what the engine needs from the
 * application. Each handler that changes a task builds its services through delivery_services
 * during the call and passes them on with the shared delivery state, while listing needs the state
 * alone. Starting work (create, resume, retry) hands over the shared pointer itself; listing and
 * stopping borrow the object behind it. Startup recovery takes the same two inputs.
 */
#include "shell/game_delivery/commands.h"

#include <memory>
#include <optional>

#include "framework/app.h"
#include "framework/settings.h"
#include "shell/command_set/app_event_sink.h"
#include "shell/command_set/command_set.h"
#include "shell/game_delivery/delivery_commands.h"
#include "shell/game_delivery/delivery_recovery.h"
#include "shell/game_runtime/app_context.h"
#include "shell/game_runtime/background_update.h"
#include "shell/game_runtime/runtime_state.h"
#include "shell/legacy_install/app_settings.h"

namespace vornw::shell {

DeliveryServices delivery_services(const framework::App& app) {
  // A registered bundle is returned as it is: none of the defaults below fill gaps in it.
  if (auto registered = app.state<DeliveryServices>()) return *registered;
  DeliveryServices services;
  services.events = std::make_shared<AppEventSink>(app);
  services.settings = framework::settings_of<DeliverySettings>(app);
  services.paths = framework::settings_of<LegacyPathSettings>(app);
  services.install = framework::settings_of<LegacyInstallSettings>(app);
  services.probe = framework::settings_of<SignatureProbeSettings>(app);
  // The callback holds its own copy of app instead of the caller's reference. The runtime context
  // and state are looked up when the update runs, not when the services are built.
  services.forced_update = [app](const std::filesystem::path& install_dir) {
    return post_install_forced_update(runtime_context(app), app.state<LegacyRuntimeState>(), install_dir);
  };
  return services;
}

DeliverySettings delivery_settings(const framework::App& app) { return *framework::settings_of<DeliverySettings>(app); }

void recover_unfinished_downloads_at_startup(const framework::App& app) {
  recover_unfinished_downloads_at_startup(delivery_services(app), app.state<GameDeliveryState>());
}

void add_game_delivery_commands(framework::Dispatcher& d) {
  using State = std::shared_ptr<GameDeliveryState>;
  using framework::App;
  attach(d, commands::delivery_task_create(),
         [](const App& app, const State& state, const DeliveryTaskCreateRequest& request) {
           return delivery_task_create(delivery_services(app), state, request);
         });
  attach(d, commands::delivery_task_list(),
         [](const State& state, const std::optional<ListTasksRequest>& request) {
           return delivery_task_list(*state, request);
         });
  // Pause and cancel both go through stop_task; the status passed is the only difference between
  // them.
  attach(d, commands::delivery_task_pause(), [](const App& app, const State& state, const TaskByIdRequest& request) {
    return stop_task(delivery_services(app), *state, request.task_id, DeliveryTaskStatus::Paused);
  });
  attach(d, commands::delivery_task_cancel(), [](const App& app, const State& state, const TaskByIdRequest& request) {
    return stop_task(delivery_services(app), *state, request.task_id, DeliveryTaskStatus::Cancelled);
  });
  // Resume passes false and retry below passes true to the same restart_task.
  attach(d, commands::delivery_task_resume(), [](const App& app, const State& state, const TaskByIdRequest& request) {
    return restart_task(delivery_services(app), state, request.task_id, false);
  });
  attach(d, commands::delivery_task_retry(), [](const App& app, const State& state, const TaskByIdRequest& request) {
    return restart_task(delivery_services(app), state, request.task_id, true);
  });
}

}  // namespace vornw::shell
