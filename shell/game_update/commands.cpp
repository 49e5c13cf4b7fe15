#include "shell/game_update/commands.h"

#include <memory>

#include "shell/game_update/game_update_check.h"
#include "shell/command_set/command_set.h"

namespace vornw::shell {

void add_game_update_commands(framework::Dispatcher& d) {
  attach(d, commands::game_update_check(),
         [](const framework::App& app, const std::shared_ptr<GameUpdateState>& state, const CheckUpdateRequest& request) {
           return game_update_check(app, *state, request);
         });
  attach(d, commands::game_update_cancel(),
         [](const framework::App& app, const std::shared_ptr<GameUpdateState>& state, const CancelUpdateRequest& request) {
           return game_update_cancel(app, *state, request);
         });
}

}  // namespace vornw::shell
