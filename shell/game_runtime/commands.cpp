/*
 * Binds the two game runtime commands to a dispatcher, one reading a game's record and the other
 * triggering its background update. Both handlers receive the shared runtime state as an argument,
 * so they work on the same records.
 */
#include "shell/game_runtime/commands.h"

#include <memory>
#include <utility>

#include "shell/command_set/command_set.h"
#include "shell/game_runtime/app_context.h"
#include "shell/game_runtime/install_dir_resolver.h"
#include "shell/game_runtime/runtime_state.h"

namespace vornw::shell {

using framework::App;

void add_game_runtime_commands(framework::Dispatcher& d, InstallDirResolver resolver) {
  attach(d, commands::runtime_process_get(),
         [](const std::shared_ptr<LegacyRuntimeState>& state, const GetProcessStateRequest& request) {
           return runtime_process_get(*state, request);
         });
  // The handler owns the resolver, while the runtime context is built anew from the application on
  // each call.
  attach(d, commands::runtime_prepare_update(),
         [resolver = std::move(resolver)](const App& app, const std::shared_ptr<LegacyRuntimeState>& state,
                                          const PrepareGameUpdateRequest& request) {
           return runtime_prepare_update(runtime_context(app), state, request, resolver);
         });
}

void add_game_runtime_commands(framework::Dispatcher& d) { add_game_runtime_commands(d, legacy_install_dir_resolver()); }

}  // namespace vornw::shell
