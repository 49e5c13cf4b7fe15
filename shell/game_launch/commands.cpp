/*
 * Registers the launch command with the dispatcher, so that its handler runs runtime_launch_game
 * with the install folder resolver given at registration.
 */
#include "shell/game_launch/commands.h"

#include <memory>
#include <utility>

#include "shell/command_set/command_set.h"
#include "shell/game_launch/launch_command.h"
#include "shell/game_runtime/install_dir_resolver.h"

namespace vornw::shell {

// The resolver is moved into the handler, which therefore does not depend on this function's
// argument.
void add_game_launch_commands(framework::Dispatcher& d, InstallDirResolver resolver) {
  attach(d, commands::runtime_launch_game(),
         [resolver = std::move(resolver)](const framework::App& app, const std::shared_ptr<LegacyRuntimeState>& state,
                                          const LaunchGameRequest& request) {
           return runtime_launch_game(app, state, request, resolver);
         });
}

void add_game_launch_commands(framework::Dispatcher& d) {
  add_game_launch_commands(d, legacy_install_dir_resolver());
}

}  // namespace vornw::shell
