/*
 * Binds the two update commands to a dispatcher. Each handler wraps the calling app in an event
 * sink that lives for one call, passes the shared update state by reference and returns the
 * command body's result unchanged; the check also looks up its settings.
 */
#include "shell/game_update/commands.h"

#include <memory>

#include "framework/settings.h"
#include "shell/command_set/app_event_sink.h"
#include "shell/command_set/command_set.h"
#include "shell/game_update/game_update_check.h"

namespace vornw::shell {

using framework::App;

void add_game_update_commands(framework::Dispatcher& d) {
  attach(d, commands::game_update_check(),
         [](const App& app, const std::shared_ptr<GameUpdateState>& state, const CheckUpdateRequest& request) {
           AppEventSink events(app);
           return game_update_check(*framework::settings_of<GameUpdateSettings>(app), events, *state, request);
         });
  attach(d, commands::game_update_cancel(),
         [](const App& app, const std::shared_ptr<GameUpdateState>& state, const CancelUpdateRequest& request) {
           AppEventSink events(app);
           return game_update_cancel(events, *state, request);
         });
}

}  // namespace vornw::shell
