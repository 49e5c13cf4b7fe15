#include "shell/game_update/commands.h"

#include <memory>

#include "shell/game_update/game_update_check.h"
#include "shell/main/command_bridge.h"

namespace vornw::shell {

namespace command = framework::command;

void add_game_update_commands(framework::Dispatcher& d) {
  d.add("game_update_check",
        command::async(
            [](const framework::App& app, const std::shared_ptr<GameUpdateState>& state, const CheckUpdateRequest& request) {
              return game_update_check(app, *state, request);
            },
            command::app, command::state<GameUpdateState>(), command::required<CheckUpdateRequest>("request")));
  d.add("game_update_cancel",
        command::plain(
            [](const framework::App& app, const std::shared_ptr<GameUpdateState>& state,
               const CancelUpdateRequest& request) { return game_update_cancel(app, *state, request); },
            command::app, command::state<GameUpdateState>(), command::required<CancelUpdateRequest>("request")));
}

}  // namespace vornw::shell
